// Stream message codec: encoder and bounded decoder of the directive format.
#include "wire/stream.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

// Output cursor; stops writing at the capacity and remembers the overflow.
struct Writer {
  char* out;
  long cap;
  long pos = 0;
  bool overflow = false;

  void put(char c) {
    if (pos < cap) {
      out[pos++] = c;
    } else {
      overflow = true;
    }
  }
  void put(const char* p, long n) {
    if (n <= 0) return;
    long room = cap - pos;
    if (n > room) {
      overflow = true;
      n = room;
    }
    if (n > 0) {
      std::memcpy(out + pos, p, static_cast<size_t>(n));
      pos += n;
    }
  }
  template <typename T>
  void number(T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(buf, r.ptr - buf);
  }
};

// Reads the repeat count after "%"; returns the number of applications (at
// least one) and advances f to the directive letter.
int repeat_count(const char*& f) {
  long n = 0;
  while (*f >= '0' && *f <= '9') {
    if (n < 100000) n = n * 10 + (*f - '0');
    ++f;
  }
  return n < 1 ? 1 : static_cast<int>(n);
}

bool is_directive(char c) { return c != '\0' && std::strchr("diulUhtfsSbBPwW", c) != nullptr; }

void encode_block(Writer& w, int n, const void* bytes, int align) {
  if (n < 0 || bytes == nullptr) n = 0;
  w.number(n);
  w.put(' ');
  if (align > 1) {
    while (w.pos % align != 0 && !w.overflow) w.put(' ');
  }
  w.put(static_cast<const char*>(bytes), n);
}

void encode_one(Writer& w, char letter, va_list* ap) {
  switch (letter) {
    case 'd':
    case 'i':
      w.number(va_arg(*ap, int));
      break;
    case 'u':
      w.number(va_arg(*ap, unsigned int));
      break;
    case 'l':
      w.number(static_cast<int32_t>(va_arg(*ap, int)));
      break;
    case 'U':
      w.number(static_cast<uint32_t>(va_arg(*ap, unsigned int)));
      break;
    case 'h':
      w.number(static_cast<int>(static_cast<int16_t>(va_arg(*ap, int))));
      break;
    case 't':
      w.number(static_cast<unsigned>(static_cast<uint16_t>(va_arg(*ap, int))));
      break;
    case 'f': {
      double v = va_arg(*ap, double);
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
      if (r.ec == std::errc()) w.put(buf, r.ptr - buf);
      break;
    }
    case 's':
    case 'S': {
      const char* s = va_arg(*ap, const char*);
      if (s == nullptr) s = "";
      long n = static_cast<long>(std::strlen(s));
      w.number(n);
      w.put(' ');
      w.put(s, n);
      if (letter == 'S') w.put(' ');
      break;
    }
    case 'b':
    case 'B':
    case 'P': {
      int n = va_arg(*ap, int);
      const void* p = va_arg(*ap, const void*);
      encode_block(w, n, p, 1);
      break;
    }
    case 'w':
    case 'W': {
      int n = va_arg(*ap, int);
      const void* p = va_arg(*ap, const void*);
      encode_block(w, n, p, letter == 'w' ? 4 : 8);
      break;
    }
    default:
      break;
  }
}

long encode(char* out, long cap, const char* format, va_list args) {
  Writer w{out, cap};
  if (format == nullptr) return 0;
  va_list ap;
  va_copy(ap, args);
  for (const char* f = format; *f != '\0';) {
    if (*f != '%') {
      w.put(*f++);
      continue;
    }
    ++f;
    int count = repeat_count(f);
    char letter = *f;
    if (letter == '\0') break;
    ++f;
    if (!is_directive(letter)) {
      w.put(letter);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (i > 0) w.put(' ');
      encode_one(w, letter, &ap);
    }
  }
  va_end(ap);
  return w.overflow ? -1 : w.pos;
}

// Input cursor over the received text; never moves past its end.
struct Reader {
  char* in;
  long len;
  long pos = 0;
  int faults = 0;

  bool at_end() const { return pos >= len; }
  void skip() {
    if (pos < len) {
      ++pos;
    } else {
      faults |= STREAM_FAULT_SHORT;
    }
  }
  static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  // Converts a signed decimal integer after optional white space. On failure
  // nothing is consumed. Values beyond 64 bits saturate.
  bool integer(long long& value) {
    long p = pos;
    while (p < len && space(in[p])) ++p;
    bool neg = false;
    if (p < len && (in[p] == '-' || in[p] == '+')) {
      neg = in[p] == '-';
      ++p;
    }
    if (p >= len || in[p] < '0' || in[p] > '9') {
      faults |= (p >= len) ? (STREAM_FAULT_SHORT | STREAM_FAULT_NUMBER) : STREAM_FAULT_NUMBER;
      return false;
    }
    unsigned long long v = 0;
    constexpr unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX);
    while (p < len && in[p] >= '0' && in[p] <= '9') {
      unsigned d = static_cast<unsigned>(in[p] - '0');
      v = (v > (limit - d) / 10) ? limit : v * 10 + d;
      ++p;
    }
    value = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
    pos = p;
    return true;
  }

  bool real(double& value) {
    long p = pos;
    while (p < len && space(in[p])) ++p;
    char buf[80];
    long n = 0;
    if (p < len && in[p] == '+') ++p;
    while (p + n < len && n < static_cast<long>(sizeof buf) - 1) {
      char c = in[p + n];
      if (space(c) || c == '\0') break;
      buf[n++] = c;
    }
    double v = 0;
    auto r = std::from_chars(buf, buf + n, v, std::chars_format::general);
    if (r.ptr == buf) {
      faults |= (p >= len) ? (STREAM_FAULT_SHORT | STREAM_FAULT_NUMBER) : STREAM_FAULT_NUMBER;
      return false;
    }
    pos = p + (r.ptr - buf);
    if (r.ec != std::errc()) {
      faults |= STREAM_FAULT_NUMBER;
      return false;
    }
    value = v;
    return true;
  }

  // Reads "<n> " (and, for align > 1, the alignment bytes) and returns the
  // number of block bytes that are really there, n cut to the rest of the
  // text. A missing length gives 0.
  long block_length(int align) {
    long long n = 0;
    if (!integer(n)) return 0;
    if (n < 0) {
      faults |= STREAM_FAULT_NUMBER;
      n = 0;
    }
    skip();
    if (align > 1) {
      while (pos % align != 0 && pos < len) ++pos;
      if (pos % align != 0) faults |= STREAM_FAULT_SHORT;
    }
    long avail = len - pos;
    if (n > avail) {
      faults |= STREAM_FAULT_CUT | STREAM_FAULT_SHORT;
      n = avail;
    }
    return static_cast<long>(n);
  }
};

char kEmpty[1] = {'\0'};  // handed back by "S" when the text holds no string

template <typename T>
void store(void* dest, long long v) {
  if (dest != nullptr) *static_cast<T*>(dest) = static_cast<T>(static_cast<unsigned long long>(v));
}

// Reads one integer into the next argument, a T*, narrowed as stored.
template <typename T>
void read_integer(Reader& r, va_list* ap) {
  T* d = va_arg(*ap, T*);
  long long v;
  if (r.integer(v)) store<T>(d, v);
}

// "f": a real into the next argument, a double*.
void read_real(Reader& r, va_list* ap) {
  double* d = va_arg(*ap, double*);
  double v;
  if (r.real(v) && d != nullptr) *d = v;
}

// "s": a string copied into the next arguments, a char* buffer and its int
// capacity, always terminated; a longer string is cut.
void read_string_copy(Reader& r, va_list* ap) {
  char* buf = va_arg(*ap, char*);
  int cap = va_arg(*ap, int);
  long n = r.block_length(1);
  if (buf != nullptr && cap > 0) {
    long k = n < cap - 1 ? n : cap - 1;
    if (k < n) r.faults |= STREAM_FAULT_CUT;
    if (k > 0) std::memcpy(buf, r.in + r.pos, static_cast<size_t>(k));
    buf[k] = '\0';
  } else if (n > 0) {
    r.faults |= STREAM_FAULT_CUT;
  }
  r.pos += n;
}

// "S": a string terminated in place in the text, handed back through the
// next argument, a char**.
void read_string_in_place(Reader& r, va_list* ap) {
  char** d = va_arg(*ap, char**);
  long n = r.block_length(1);
  char* p = r.in + r.pos;
  if (r.pos + n < r.len) {
    p[n] = '\0';
    r.pos += n + 1;
  } else {
    // The string runs to the end of the text: there is no byte after it
    // to terminate it, so its last byte gives way.
    r.faults |= STREAM_FAULT_SHORT;
    if (n > 0) {
      p[n - 1] = '\0';
      r.faults |= STREAM_FAULT_CUT;
    } else {
      p = kEmpty;
    }
    r.pos = r.len;
  }
  if (d != nullptr) *d = p;
}

// "b" and "B": bytes copied into the next arguments, a void* buffer and its
// int capacity ("B" first takes an int* for the count copied).
void read_bytes_copy(Reader& r, char letter, va_list* ap) {
  int* np = letter == 'B' ? va_arg(*ap, int*) : nullptr;
  void* buf = va_arg(*ap, void*);
  int cap = va_arg(*ap, int);
  long n = r.block_length(1);
  long k = n;
  if (buf == nullptr || cap < 0) {
    k = 0;
  } else if (k > cap) {
    k = cap;
  }
  if (k < n) r.faults |= STREAM_FAULT_CUT;
  if (k > 0) std::memcpy(buf, r.in + r.pos, static_cast<size_t>(k));
  if (np != nullptr) *np = static_cast<int>(k);
  r.pos += n;
}

// "P", "w" and "W": a block left in the text, aligned to 1, 4 or 8 bytes;
// its length and start through the next arguments, an int* and a char**.
void read_block_in_place(Reader& r, char letter, va_list* ap) {
  int* np = va_arg(*ap, int*);
  char** d = va_arg(*ap, char**);
  long n = r.block_length(letter == 'P' ? 1 : letter == 'w' ? 4 : 8);
  if (np != nullptr) *np = static_cast<int>(n);
  if (d != nullptr) *d = r.in + r.pos;
  r.pos += n;
}

void decode_one(Reader& r, char letter, va_list* ap) {
  switch (letter) {
    case 'd':
    case 'i':
      read_integer<int>(r, ap);
      break;
    case 'u':
      read_integer<unsigned>(r, ap);
      break;
    case 'l':
      read_integer<int32_t>(r, ap);
      break;
    case 'U':
      read_integer<uint32_t>(r, ap);
      break;
    case 'h':
      read_integer<int16_t>(r, ap);
      break;
    case 't':
      read_integer<uint16_t>(r, ap);
      break;
    case 'f':
      read_real(r, ap);
      break;
    case 's':
      read_string_copy(r, ap);
      break;
    case 'S':
      read_string_in_place(r, ap);
      break;
    case 'b':
    case 'B':
      read_bytes_copy(r, letter, ap);
      break;
    case 'P':
    case 'w':
    case 'W':
      read_block_in_place(r, letter, ap);
      break;
    default:
      break;
  }
}

int decode(char* in, int length, int* faults, const char* format, va_list args, int* offset = nullptr) {
  Reader r{in, (in == nullptr || length < 0) ? 0 : length};
  if (offset != nullptr) r.pos = *offset < 0 ? 0 : (*offset > r.len ? r.len : *offset);
  int applied = 0;
  if (format != nullptr) {
    va_list ap;
    va_copy(ap, args);
    for (const char* f = format; *f != '\0';) {
      if (*f != '%') {
        r.skip();
        ++f;
        continue;
      }
      ++f;
      int count = repeat_count(f);
      char letter = *f;
      if (letter == '\0') break;
      ++f;
      if (!is_directive(letter)) {
        r.skip();
        continue;
      }
      for (int i = 0; i < count; ++i) {
        if (i > 0) r.skip();
        ++applied;
        decode_one(r, letter, &ap);
      }
    }
    va_end(ap);
  }
  if (offset != nullptr) *offset = static_cast<int>(r.pos);
  if (faults != nullptr) *faults = r.faults;
  return applied;
}

}  // namespace

int xiEnStreamV(char* out, const char* format, va_list args) {
  return static_cast<int>(encode(out, std::numeric_limits<int>::max(), format, args));
}

int xiEnStream(char* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = xiEnStreamV(out, format, ap);
  va_end(ap);
  return n;
}

int xiEnStreamNV(char* out, int capacity, const char* format, va_list args) {
  return static_cast<int>(encode(out, capacity < 0 ? 0 : capacity, format, args));
}

int xiEnStreamN(char* out, int capacity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = xiEnStreamNV(out, capacity, format, ap);
  va_end(ap);
  return n;
}

int xiDeStreamCheckedV(char* in, int length, int* faults, const char* format, va_list args) {
  return decode(in, length, faults, format, args);
}

int xiDeStreamChecked(char* in, int length, int* faults, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = xiDeStreamCheckedV(in, length, faults, format, ap);
  va_end(ap);
  return n;
}

int xiDeStreamFrom(char* in, int length, int* offset, int* faults, const char* format, ...) {
  int f = 0;
  va_list ap;
  va_start(ap, format);
  int n = decode(in, length, &f, format, ap, offset);
  va_end(ap);
  if (faults != nullptr) *faults |= f;
  return n;
}

int xiDeStreamV(char* in, int length, const char* format, va_list args) {
  return xiDeStreamCheckedV(in, length, nullptr, format, args);
}

int xiDeStream(char* in, int length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = xiDeStreamCheckedV(in, length, nullptr, format, ap);
  va_end(ap);
  return n;
}
