// Stack traceback: walks the stack with the unwinder, maps return addresses
// to routine, source file and line with libbacktrace, and to loaded images
// with the dynamic loader's list. Uses no heap memory of its own (it may run
// inside a signal handler after the heap was damaged).
#include "syss/error/traceback.h"

#include <backtrace.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cstring>

namespace {

// Prints a stack trace in two steps: the unwinder first fills a static array with addresses, then
// every address after the first is resolved to image, source, routine and line and printed. The
// image list and the libbacktrace state are built on first use and kept; the list is rebuilt when
// an address lies in no listed image. Mangled names go through a small reader that writes into a
// bounded buffer, and the raw symbol is shown where the reader gives up. Frames, records and text
// buffers are static, so a new trace overwrites the last.
constexpr int kMaxFrames = 1000;
constexpr int kMaxModules = 256;
constexpr std::size_t kNameSize = 512;

FILE* g_output = nullptr;

ERROR_module_record g_modules[kMaxModules];
int g_module_count = 0;
bool g_modules_listed = false;

backtrace_state* g_state = nullptr;
// Tells "not tried yet" from "tried and failed", so a null state is not created again for every
// frame.
bool g_state_tried = false;

struct Frame {
  std::uintptr_t pc;  // the address the unwinder reports (return address)
  bool before_insn;   // pc is the faulting instruction itself (signal frame)
};
Frame g_frames[kMaxFrames];

// Takes a length, so text need not be terminated. Cuts to fit and terminates: size 4 with "abcdef"
// and n 6 stores "abc". With size 0 nothing is written.
void copy_text(char* out, std::size_t size, const char* text, std::size_t n) {
  if (size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// The part after the last '/', cut at its first dot.
void base_name(const char* path, char* out, std::size_t size) {
  if (path == nullptr) {
    copy_text(out, size, "", 0);
    return;
  }
  // "/usr/lib/libm.so.6" gives "libm"; a name that starts with a dot gives an empty text.
  const char* slash = std::strrchr(path, '/');
  const char* start = slash != nullptr ? slash + 1 : path;
  const char* dot = std::strchr(start, '.');
  std::size_t n = dot != nullptr ? static_cast<std::size_t>(dot - start) : std::strlen(start);
  copy_text(out, size, start, n);
}

// Callback of dl_iterate_phdr, where a nonzero answer stops the iteration; a full table therefore
// ends the listing and keeps what it has.
int list_image(dl_phdr_info* info, std::size_t, void*) {
  if (g_module_count >= kMaxModules) return 1;
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  // The record spans from the lowest to the highest loaded byte, gaps included. Loaded at 0x7000
  // with segments 0 (size 0x1000) and 0x2000 (size 0x500), it gets base 0x7000 and size 0x2500.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t a = info->dlpi_addr + ph.p_vaddr;
    if (a < low) low = a;
    if (a + ph.p_memsz > high) high = a + ph.p_memsz;
  }
  // Without a PT_LOAD segment low is still UINTPTR_MAX and high 0, so the image is passed over.
  if (high <= low) return 0;
  ERROR_module_record& m = g_modules[g_module_count];
  const char* name = info->dlpi_name;
  // The loader reports the main program with an empty name, so its path comes from /proc. readlink
  // does not terminate its result, hence the byte held back; on failure the path is empty.
  if (name == nullptr || name[0] == '\0') {
    ssize_t n = readlink("/proc/self/exe", m.path, sizeof m.path - 1);
    m.path[n > 0 ? n : 0] = '\0';
  } else {
    copy_text(m.path, sizeof m.path, name, std::strlen(name));
  }
  const char* slash = std::strrchr(m.path, '/');
  const char* b = slash != nullptr ? slash + 1 : m.path;
  copy_text(m.base_name, sizeof m.base_name, b, std::strlen(b));
  m.base = low;
  m.size = high - low;
  m.next = nullptr;
  if (g_module_count > 0) g_modules[g_module_count - 1].next = &m;
  ++g_module_count;
  return 0;
}

void list_modules() {
  // Refills the table in place: a record pointer handed out earlier then shows whatever image
  // lands in that slot.
  g_module_count = 0;
  dl_iterate_phdr(list_image, nullptr);
  g_modules_listed = true;
}

const ERROR_module_record* find_module(std::uintptr_t address) {
  for (int i = 0; i < g_module_count; ++i) {
    const ERROR_module_record& m = g_modules[i];
    // Subtracting avoids computing base + size, which could wrap at the top of the address space.
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

// libbacktrace reports failures here. Dropping them leaves the call count at 0 or found at false,
// which symbol_info treats as nothing known.
void ignore_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
  if (!g_state_tried) {
    g_state_tried = true;
    // The null file name lets the library find the executable itself; the 0 declares that threads
    // will not use the state at the same time.
    g_state = backtrace_create_state(nullptr, 0, ignore_error, nullptr);
  }
  return g_state;
}

// Reads the decimal length before a source name: "3foo" gives 3 and leaves p at 'f'. The 4096
// limit also keeps v from overflowing. On failure p may have moved, so callers pass a local copy.
bool read_number(const char** p, std::size_t* value) {
  if (**p < '0' || **p > '9') return false;
  std::size_t v = 0;
  while (**p >= '0' && **p <= '9') {
    v = v * 10 + static_cast<std::size_t>(**p - '0');
    if (v > 4096) return false;
    ++*p;
  }
  *value = v;
  return true;
}

// Output of the name reader: bounded, remembers failure.
struct NameOut {
  char* buf;
  std::size_t size;
  std::size_t pos;
  bool ok;
  void add(const char* text, std::size_t n) {
    if (!ok) return;
    // All or nothing, with one byte for the terminator: with size 8 and pos 5, two more characters
    // fit and three do not. After one failure later pieces are ignored, so callers can check ok
    // once at the end.
    if (pos + n + 1 > size) {
      ok = false;
      return;
    }
    std::memcpy(buf + pos, text, n);
    pos += n;
    buf[pos] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
};

// Skips mangled types or template arguments up to and including the 'E'
// that closes the current level.
bool skip_to_end(const char** pp) {
  const char* p = *pp;
  int depth = 1;
  while (depth > 0) {
    char c = *p;
    if (c == '\0') return false;
    if (c >= '0' && c <= '9') {
      std::size_t n = 0;
      // A source name is jumped over whole, so an 'E' or 'N' among its letters does not change the
      // depth.
      if (!read_number(&p, &n) || strnlen(p, n) < n) return false;
      p += n;
    } else if (c == 'L') {
      // A literal such as "Li5E" brings its own E, consumed here without touching the depth. One
      // that embeds a whole mangled name could hold further E's, so it is refused.
      if (p[1] == '_' && p[2] == 'Z') return false;
      const char* e = std::strchr(p, 'E');
      if (e == nullptr) return false;
      p = e + 1;
    } else if (c == 'S') {
      // Either a two-letter abbreviation such as "St", or a back reference such as "S_" or "S1_"
      // that ends at the underscore.
      ++p;
      if (*p >= 'a' && *p <= 'z') {
        ++p;
      } else {
        while ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z')) ++p;
        if (*p != '_') return false;
        ++p;
      }
    } else if (c == 'T' || c == 'A') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
      if (*p != '_') return false;
      ++p;
    } else if (c == 'D') {
      // These are two-letter codes; the second letter must not be read as a code of its own, as
      // the T of "DT" would be.
      if (p[1] == '\0') return false;
      p += 2;
    } else if (c == 'N' || c == 'I' || c == 'X' || c == 'F') {
      ++depth;
      ++p;
    } else if (c == 'E') {
      --depth;
      ++p;
    } else {
      ++p;
    }
  }
  *pp = p;
  return true;
}

struct OperatorName {
  const char code[3];
  const char* text;
};
constexpr OperatorName kOperators[] = {
    {"cl", "operator()"}, {"ix", "operator[]"},   {"eq", "operator=="},      {"ne", "operator!="},
    {"lt", "operator<"},  {"gt", "operator>"},    {"le", "operator<="},      {"ge", "operator>="},
    {"pl", "operator+"},  {"mi", "operator-"},    {"ml", "operator*"},       {"dv", "operator/"},
    {"aS", "operator="},  {"nw", "operator new"}, {"dl", "operator delete"},
};

bool read_name(const char** pp, NameOut& out);

// One component of a name; last is the previous source name (for
// constructors and destructors).
bool read_component(const char** pp, NameOut& out, const char** last, std::size_t* last_len, bool nested) {
  // Works on a copy and moves the caller's pointer only on success. Text already added to out
  // stays there after a failure.
  const char* p = *pp;
  if (*p == 'S' && p[1] == 't') {
    out.add("std");
    p += 2;
  } else if (*p >= '0' && *p <= '9') {
    std::size_t len = 0;
    // strnlen rejects a length that runs past the end of a damaged or cut symbol.
    if (!read_number(&p, &len) || strnlen(p, len) < len) return false;
    if (len == 12 && std::strncmp(p, "_GLOBAL__N_1", 12) == 0)
      out.add("(anonymous namespace)");
    else
      out.add(p, len);
    *last = p;
    *last_len = len;
    p += len;
  } else if (nested && *p == 'C' && p[1] >= '1' && p[1] <= '5' && *last != nullptr) {
    // A constructor is encoded without its name, so the previous source name is repeated:
    // "_ZN3FooC1Ev" gives "Foo::Foo".
    out.add(*last, *last_len);
    p += 2;
  } else if (nested && *p == 'D' && p[1] >= '0' && p[1] <= '2' && *last != nullptr) {
    out.add("~");
    out.add(*last, *last_len);
    p += 2;
  } else if (*p == 'U' && p[1] == 'l') {  // closure type
    p += 2;
    // Skips the closure's parameter types through their E; an optional number and '_' follow, as
    // in "UlvE_" or "UlvE0_".
    if (!skip_to_end(&p)) return false;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p != '_') return false;
    ++p;
    out.add("{lambda}");
  } else if (*p == 'U' && p[1] == 't') {
    p += 2;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p != '_') return false;
    ++p;
    out.add("{unnamed type}");
  } else {
    const OperatorName* op = nullptr;
    for (const OperatorName& o : kOperators) {
      if (p[0] == o.code[0] && p[1] == o.code[1]) op = &o;
    }
    // An operator not in the table, a conversion for example, fails the whole name, and the
    // mangled symbol is shown instead.
    if (op == nullptr) return false;
    out.add(op->text);
    p += 2;
  }
  if (*p == 'B') return false;  // ABI tags: not read
  if (*p == 'I') {
    // The arguments are consumed but not written: "_Z3maxIiET_S0_S0_" gives "max".
    ++p;
    if (!skip_to_end(&p)) return false;
  }
  *pp = p;
  return out.ok;
}

// <name>: nested, local or unscoped; template arguments are left out.
bool read_name(const char** pp, NameOut& out) {
  const char* p = *pp;
  const char* last = nullptr;
  std::size_t last_len = 0;
  // In "_ZZ4mainENKUlvE_clEv" the first read gives "main", the skip eats the E, and the second
  // read gives the rest: "main::{lambda}::operator()".
  if (*p == 'Z') {  // local entity: the enclosing function, its parameters, the entity
    ++p;
    if (!read_name(&p, out)) return false;
    if (!skip_to_end(&p)) return false;
    out.add("::");
    if (*p == 's') {
      out.add("string literal");
      *pp = p + 1;
      return out.ok;
    }
    if (!read_name(&p, out)) return false;
    *pp = p;
    return out.ok;
  }
  if (*p == 'N') {
    ++p;
    while (*p == 'r' || *p == 'V' || *p == 'K') ++p;
    if (*p == 'R' || *p == 'O') ++p;
    bool first = true;
    while (*p != 'E') {
      if (*p == '\0') return false;
      if (!first) out.add("::");
      if (!read_component(&p, out, &last, &last_len, true)) return false;
      first = false;
    }
    *pp = p + 1;
    return out.ok;
  }
  // Marks a name with internal linkage: "_ZL3foov" gives "foo".
  if (*p == 'L') ++p;
  if (*p == 'S' && p[1] == 't') {
    p += 2;
    out.add("std::");
  }
  if (!read_component(&p, out, &last, &last_len, false)) return false;
  *pp = p;
  return out.ok;
}

// The qualified routine name of an Itanium-mangled name, without template
// arguments and parameters. False for forms it does not read.
bool plain_routine_name(const char* mangled, char* out, std::size_t size) {
  if (size == 0 || std::strncmp(mangled, "_Z", 2) != 0) return false;
  out[0] = '\0';
  NameOut o{out, size, 0, true};
  const char* p = mangled + 2;
  // Whatever follows the name, such as the parameter types, is left unread: "_Z3fooi" gives "foo".
  return read_name(&p, o);
}

void routine_text(const char* symbol, char* out, std::size_t size) {
  if (symbol == nullptr) {
    copy_text(out, size, "", 0);
    return;
  }
  // C names lack the "_Z" and are copied as they are. The copy also overwrites any partial text a
  // failed read left in out.
  if (!plain_routine_name(symbol, out, size)) copy_text(out, size, symbol, std::strlen(symbol));
}

struct LineInfo {
  int calls;  // more than one: the address lies in inlined code
  char file[kNameSize];
  char function[kNameSize];
  int line;
};

// backtrace_pcinfo calls this for every inlining level, innermost first. Answering 0 keeps it
// going, so that calls counts the levels although only the first one is stored.
int take_line(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* info = static_cast<LineInfo*>(data);
  if (function == nullptr && filename == nullptr) return 0;
  if (info->calls++ == 0) {  // the innermost routine gives file, line and an inlined name
    base_name(filename, info->file, sizeof info->file);
    routine_text(function, info->function, sizeof info->function);
    info->line = filename != nullptr ? lineno : 0;
  }
  return 0;
}

struct SymInfo {
  bool found;
  char name[kNameSize];
  std::uintptr_t value;
};

void take_symbol(void* data, std::uintptr_t, const char* symname, std::uintptr_t symval, std::uintptr_t) {
  auto* info = static_cast<SymInfo*>(data);
  if (symname == nullptr) return;
  info->found = true;
  routine_text(symname, info->name, sizeof info->name);
  info->value = symval;
}

// lookup: an address inside the instruction; shown: the address the offset
// is measured from.
void symbol_info(std::uintptr_t lookup, std::uintptr_t shown, char* module_name, char* source_name,
                 char* routine_name, std::size_t name_size, int* line, unsigned* offset) {
  // Cleared first, so that an address in no image returns with empty texts and zeros.
  copy_text(module_name, name_size, "", 0);
  copy_text(source_name, name_size, "", 0);
  copy_text(routine_name, name_size, "", 0);
  *line = 0;
  *offset = 0;
  if (!g_modules_listed) list_modules();
  const ERROR_module_record* m = find_module(lookup);
  if (m == nullptr) {
    list_modules();  // an image may have been loaded since the list was made
    m = find_module(lookup);
  }
  if (m == nullptr) return;
  base_name(m->path, module_name, name_size);
  backtrace_state* state = symbol_state();
  static LineInfo li;
  // The rest of li and si may be left from an earlier address; it is read only when calls or found
  // has been set again.
  li.calls = 0;
  if (state != nullptr) backtrace_pcinfo(state, lookup, take_line, ignore_error, &li);
  static SymInfo si;
  si.found = false;
  if (state != nullptr) backtrace_syminfo(state, lookup, take_symbol, ignore_error, &si);
  if (li.calls > 0) {
    copy_text(source_name, name_size, li.file, std::strlen(li.file));
    *line = li.line;
  }
  // The symbol table names the routine with its qualification; the debug
  // information only knows the plain name, but also inlined routines (more
  // than one call: the symbol is the outermost, the debug name the inner).
  if (si.found && li.calls <= 1)
    copy_text(routine_name, name_size, si.name, std::strlen(si.name));
  else if (li.calls > 0)
    copy_text(routine_name, name_size, li.function, std::strlen(li.function));
  // A location thus has a line or an offset, not both. For shown 0x401136 and a symbol at 0x401120
  // the offset is 0x16.
  if (*line > 0) return;  // the start of the line is not known: no offset
  // Nothing known about the routine: no offset either (an empty location).
  if (si.found && si.value <= shown) *offset = static_cast<unsigned>(shown - si.value);
}

struct WalkState {
  int count;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<WalkState*>(data);
  // Any answer but _URC_NO_REASON ends the walk, so a deeper stack is cut at kMaxFrames and the
  // innermost frames are kept.
  if (walk->count >= kMaxFrames) return _URC_END_OF_STACK;
  int before = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &before);
  if (pc == 0) return _URC_END_OF_STACK;
  g_frames[walk->count++] = {pc, before != 0};
  return _URC_NO_REASON;
}

}  // namespace

void ERROR_trace_set_output(FILE* stream) { g_output = stream; }
FILE* ERROR_trace_ask_output() { return g_output; }

// The result points into the static table, belongs to this module and is valid until the next
// listing; null when no image covers the address.
const ERROR_module_record* GetModuleForPC(std::uintptr_t address) {
  if (!g_modules_listed) list_modules();
  const ERROR_module_record* m = find_module(address);
  if (m == nullptr) {
    list_modules();
    m = find_module(address);
  }
  return m;
}

void GetSymbolInfo(std::uintptr_t address, char* module_name, char* source_name, char* routine_name,
                   std::size_t name_size, int* line, unsigned* offset) {
  int l = 0;
  unsigned o = 0;
  // The address is looked up as given, without the step back that ERROR_trace_back applies to
  // return addresses.
  symbol_info(address, address, module_name, source_name, routine_name, name_size, &l, &o);
  if (line != nullptr) *line = l;
  if (offset != nullptr) *offset = o;
}

std::size_t ERROR__trace_location(char* out, std::size_t size, const char* source, const char* routine,
                                  int line, unsigned offset) {
  if (size == 0) return 0;
  int n;
  char tail[48];
  tail[0] = '\0';
  int t = 0;
  if (line > 0) t += std::snprintf(tail + t, sizeof tail - static_cast<std::size_t>(t), " Line %d", line);
  if (offset != 0) t += std::snprintf(tail + t, sizeof tail - static_cast<std::size_t>(t), " +0x%x", offset);
  if (source != nullptr && source[0] != '\0')
    n = std::snprintf(out, size, "%s\\%s%s", source, routine != nullptr ? routine : "", tail);
  else
    n = std::snprintf(out, size, "%s%s", routine != nullptr ? routine : "", tail);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// Must stay a frame of its own: if it were inlined, the entry skipped as frame 0 would be the
// caller's.
__attribute__((noinline)) void ERROR_trace_back(FILE* stream) {
  if (stream == nullptr) stream = g_output;
  if (stream == nullptr) return;
  WalkState walk{0};
  _Unwind_Backtrace(take_frame, &walk);
  static char module_name[kNameSize];
  static char source_name[kNameSize];
  static char routine_name[kNameSize];
  static char location[3 * kNameSize];
  // Frame 0 is this routine itself.
  for (int i = 1; i < walk.count; ++i) {
    std::uintptr_t pc = g_frames[i].pc;
    // A return address is the instruction after the call and may belong to the next line, or to
    // the next routine when the call never returns. One byte back lies inside the call: 0x401136
    // is looked up as 0x401135. A faulting instruction is already the right address.
    std::uintptr_t lookup = g_frames[i].before_insn ? pc : pc - 1;
    int line = 0;
    unsigned offset = 0;
    symbol_info(lookup, pc, module_name, source_name, routine_name, kNameSize, &line, &offset);
    ERROR__trace_location(location, sizeof location, source_name, routine_name, line, offset);
    std::fprintf(stream, "[%2d] %08lx  %-50s (%s)\n", i, static_cast<unsigned long>(pc), location,
                 module_name);
  }
  // Hands the buffered trace to the system now, since the process may end without a normal exit.
  fflush(stream);
}
