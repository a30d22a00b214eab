// Shared pieces of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"
#include "wire/stream.h"

namespace vkfuzz {

// Drives the stream decoder for the fuzz targets and gives them a runtime and a scratch folder.
// The runtime and the folder are each set up once, inside the initialiser of a function-local
// static, so later calls just return. Decoding splits a format into directives and hands each to
// xiDeStreamFrom with an argument list of the matching type. The read offset and the fault flags
// pass by pointer from one directive to the next, so each goes on where the last one stopped. A
// result outside its bounds ends in std::abort, which the fuzzer reports as a crash.
void runtime_up() {
  static const bool done = [] {
    std::array<struct sigaction, NSIG> saved{};
    // A null new action makes sigaction only read the current one. Signal numbers start at 1, so
    // element 0 stays unused.
    for (int s = 1; s < NSIG; ++s) sigaction(s, nullptr, &saved[static_cast<std::size_t>(s)]);
    MACH_init_module();
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    int32_t status = 0;
    fm1900_(status);
    // This has to follow the four calls above, since a handler installed after it would stay in
    // place. SIGKILL and SIGSTOP refuse a new action, and that failure is ignored.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &saved[static_cast<std::size_t>(s)], nullptr);
    return true;
  }();
  (void)done;
}

const std::string& scratch() {
  static const std::string dir = [] {
    std::string d = "/tmp/vkfz" + std::to_string(getpid()) + "/";
    // A folder left by an earlier process with the same id would make mkdir fail, and with it the
    // whole run.
    std::filesystem::remove_all(d);
    if (mkdir(d.c_str(), 0700) != 0) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return dir;
}

namespace {

constexpr int kMaxCount = 20;  // no format of the catalogue repeats a directive more often

// Capacities of the k-th text or block destination: small ones to make the
// decoder cut, one as large as a message text.
constexpr int kCapacities[] = {1, 2, 5, 16, 40, 100, 4069};

// The capacities repeat every seven destinations: k = 6 and k = 13 get 4069 bytes, k = 7 gets 1
// again.
int capacity(int k) { return kCapacities[static_cast<std::size_t>(k) % std::size(kCapacities)]; }

// Destinations for up to kMaxCount applications of one directive.
struct Destinations {
  int ints[kMaxCount]{};
  unsigned uints[kMaxCount]{};
  int32_t longs[kMaxCount]{};
  uint32_t ulongs[kMaxCount]{};
  int16_t shorts[kMaxCount]{};
  uint16_t ushorts[kMaxCount]{};
  double doubles[kMaxCount]{};
  char* pointers[kMaxCount]{};
  std::unique_ptr<char[]> buffers[kMaxCount];
  int caps[kMaxCount]{};
  Destinations() {
    for (int k = 0; k < kMaxCount; ++k) {
      caps[k] = capacity(k);
      buffers[k] = std::make_unique<char[]>(static_cast<std::size_t>(caps[k]));
    }
  }
};

// The list must name exactly kMaxCount indexes. With fewer, a count of 20 would want more
// arguments than are passed; with more, the arrays would be indexed past their end.
#define VKF_REP20(X)                                                                                    \
  X(0), X(1), X(2), X(3), X(4), X(5), X(6), X(7), X(8), X(9), X(10), X(11), X(12), X(13), X(14), X(15), \
      X(16), X(17), X(18), X(19)

// One directive ("%Nx") with its destinations; unused trailing arguments
// are ignored by the codec.
void decode_directive(char* text, int length, int* offset, int* faults, const char* directive, char letter,
                      Destinations& d) {
#define VKF_INT(k) &d.ints[k]
#define VKF_UINT(k) &d.uints[k]
#define VKF_LONG(k) &d.longs[k]
#define VKF_ULONG(k) &d.ulongs[k]
#define VKF_SHORT(k) &d.shorts[k]
#define VKF_USHORT(k) &d.ushorts[k]
#define VKF_DOUBLE(k) &d.doubles[k]
#define VKF_PTR(k) &d.pointers[k]
#define VKF_BUF(k) d.buffers[k].get(), d.caps[k]
#define VKF_NBUF(k) &d.ints[k], d.buffers[k].get(), d.caps[k]
#define VKF_NPTR(k) &d.ints[k], &d.pointers[k]
  // The checks below read pointers and ints, so values of the previous directive must go first: a
  // number left by "%d" would otherwise count as a block length after "%P".
  for (int k = 0; k < kMaxCount; ++k) {
    d.pointers[k] = nullptr;
    d.ints[k] = 0;
  }
  switch (letter) {
    case 'd':
    case 'i':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_INT));
      break;
    case 'u':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_UINT));
      break;
    case 'l':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_LONG));
      break;
    case 'U':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_ULONG));
      break;
    case 'h':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_SHORT));
      break;
    case 't':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_USHORT));
      break;
    case 'f':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_DOUBLE));
      break;
    case 's':
    case 'b':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_BUF));
      break;
    case 'S':
      // A pointer to text + length itself passes. The character is read just for a pointer outside
      // the input, to let the empty string through.
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_PTR));
      // A string handed back lies in the input, or is the empty string.
      for (char* p : d.pointers)
        if (p != nullptr && (p < text || p > text + length) && *p != '\0') std::abort();
      break;
    case 'B':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_NBUF));
      break;
    case 'P':
    case 'w':
    case 'W':
      xiDeStreamFrom(text, length, offset, faults, directive, VKF_REP20(VKF_NPTR));
      // A block handed back lies wholly in the input.
      for (int k = 0; k < kMaxCount; ++k) {
        const char* p = d.pointers[k];
        const int n = d.ints[k];
        // With length 10, a block at text + 8 of 3 bytes ends at 11 and aborts. A count of zero or
        // less makes no claim about the pointer.
        if (n > 0 && (p == nullptr || p < text || p + n > text + length)) std::abort();
      }
      break;
    default:  // a letter that takes no argument
      // Single characters between directives arrive here too, with letter 0.
      xiDeStreamFrom(text, length, offset, faults, directive);
      break;
  }
}

}  // namespace

int decode_any(char* text, int length, std::string_view format) {
  Destinations d;
  int offset = 0;
  int faults = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A character outside a directive is passed on alone: " %4B," is decoded as " ", "%4B" and
    // ",".
    std::string directive(1, format[i]);
    char letter = 0;
    if (format[i] == '%') {
      std::size_t j = i + 1;
      int count = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
        count = count * 10 + (format[j] - '0');
        ++j;
      }
      // Decoding stops at a format that ends before its letter, and at a count for which there are
      // not enough destinations.
      if (j >= format.size() || count > kMaxCount) break;
      letter = format[j];
      directive = std::string(format.substr(i, j - i + 1));
      // Leaves i on the letter, and the loop's increment then steps past it. In "%%" the second
      // sign is the letter, so it does not open a directive of its own.
      i = j;
    }
    decode_directive(text, length, &offset, &faults, directive.c_str(), letter, d);
    // An offset equal to length is valid: the whole text has been used up.
    if (offset < 0 || offset > length) std::abort();
  }
  return faults;
}

}  // namespace vkfuzz
