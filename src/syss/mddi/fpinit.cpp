// Floating-point set-up: MXCSR and x87 trap masks, the SIGFPE fault filter
// with its reporting modes, and the zero fix-up of a faulting SSE operation.
#include "syss/mddi/fpinit.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syss/error/error.h"

namespace {

// MXCSR: exception flags in bits 0-5, their masks in bits 7-12.
constexpr unsigned kMxFlags = 0x3F;
constexpr unsigned kMxMasks = 0x1F80;
constexpr unsigned kMxArmed = 0x0800 | 0x1000;  // underflow and inexact masked
// x87 control word: masks in bits 0-5; underflow (0x10) and precision (0x20) masked.
constexpr unsigned short kX87Masks = 0x3F;
constexpr unsigned short kX87Armed = 0x30;

int g_mode = 2;
int g_count = 0;
bool g_initialised = false;

void fpe_filter(int signal, siginfo_t* info, void* context);

unsigned armed_mxcsr(unsigned mx) { return (mx & ~(kMxFlags | kMxMasks)) | kMxArmed; }

void arm() {
  _mm_setcsr(armed_mxcsr(_mm_getcsr()));
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~kX87Masks) | kX87Armed);
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}

// The filter takes SIGFPE only while nobody else claims it, as an
// unhandled-exception filter would.
void install_filter() {
  struct sigaction current;
  if (sigaction(SIGFPE, nullptr, &current) != 0) return;
  bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == fpe_filter;
  if (ours) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fpe_filter;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGFPE, &sa, nullptr);
}

unsigned cause_of_flags(unsigned flags) {
  unsigned cause = 0;
  if (flags & 0x01) cause |= VKFPE_CAUSE_INVALID;
  if (flags & 0x04) cause |= VKFPE_CAUSE_DIVIDE_BY_ZERO;
  if (flags & 0x08) cause |= VKFPE_CAUSE_OVERFLOW;
  if (flags & 0x10) cause |= VKFPE_CAUSE_UNDERFLOW;
  if (flags & 0x20) cause |= VKFPE_CAUSE_INEXACT;
  return cause;
}

// The faulting SSE instruction, as far as the fix-up needs it.
struct SseInstruction {
  int length;  // bytes from the instruction start
  int dest;    // destination register number
  int src1;    // VEX first source (upper lanes of a scalar result), or -1
  enum Kind { kScalarDouble, kScalarSingle, kPacked, kToInteger } kind;
  bool wide;  // kToInteger: 64-bit destination
};

// Encoding state gathered from the prefixes ahead of the opcode byte.
struct SsePrefixes {
  int simd_prefix = 0;  // 0 none, 0x66, 0xF3, 0xF2
  int rex = 0;
  int vvvv = -1;
  bool vex = false;
};

// Skips legacy operand-size, repeat and segment prefixes, keeping the SIMD one.
const unsigned char* skip_legacy_prefixes(const unsigned char* p, SsePrefixes& pre) {
  for (int i = 0; i < 4; ++i) {
    unsigned char b = *p;
    if (b == 0x66 || b == 0xF2 || b == 0xF3) {
      if (b == 0x66 && pre.simd_prefix != 0) {
        ++p;
        continue;
      }
      pre.simd_prefix = b;
      ++p;
    } else if (b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65) {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

// Reads a VEX prefix or a REX byte and the 0F escape; nullptr when the
// encoding is not one that is fixed up.
const unsigned char* read_vex_or_escape(const unsigned char* p, SsePrefixes& pre) {
  static const int kPp[] = {0, 0x66, 0xF3, 0xF2};
  if (*p == 0xC5) {
    unsigned char b1 = p[1];
    pre.rex = (b1 & 0x80) ? 0 : 0x4;  // R inverted
    pre.vvvv = (~b1 >> 3) & 0xF;
    if (b1 & 0x04) return nullptr;  // 256-bit forms are not fixed up
    pre.simd_prefix = kPp[b1 & 3];
    pre.vex = true;
    return p + 2;
  }
  if (*p == 0xC4) {
    unsigned char b1 = p[1];
    unsigned char b2 = p[2];
    if ((b1 & 0x1F) != 1) return nullptr;  // only the 0F map
    pre.rex =
        ((b1 & 0x80) ? 0 : 0x4) | ((b1 & 0x40) ? 0 : 0x2) | ((b1 & 0x20) ? 0 : 0x1) | ((b2 & 0x80) ? 0x8 : 0);
    pre.vvvv = (~b2 >> 3) & 0xF;
    if (b2 & 0x04) return nullptr;
    pre.simd_prefix = kPp[b2 & 3];
    pre.vex = true;
    return p + 3;
  }
  if (*p >= 0x40 && *p <= 0x4F) pre.rex = *p++;
  if (*p != 0x0F) return nullptr;
  return p + 1;
}

// Skips the SIB byte and displacement of a memory operand.
const unsigned char* skip_memory_operand(const unsigned char* p, int mod, int rm) {
  if (mod == 3) return p;
  if (rm == 4) {
    unsigned char sib = *p++;
    if (mod == 0 && (sib & 7) == 5) p += 4;
  } else if (mod == 0 && rm == 5) {
    p += 4;
  }
  if (mod == 1) p += 1;
  if (mod == 2) p += 4;
  return p;
}

// Sets the kind of an opcode after the 0F escape; false for opcodes not fixed up.
bool classify_sse_opcode(unsigned char op, int simd_prefix, SseInstruction* out) {
  switch (op) {
    case 0x51:
    case 0x58:
    case 0x59:
    case 0x5C:
    case 0x5D:
    case 0x5E:
    case 0x5F:
      if (simd_prefix == 0xF2)
        out->kind = SseInstruction::kScalarDouble;
      else if (simd_prefix == 0xF3)
        out->kind = SseInstruction::kScalarSingle;
      else
        out->kind = SseInstruction::kPacked;
      return true;
    case 0x5A:  // cvtsd2ss gives a single, cvtss2sd a double
      if (simd_prefix == 0xF2)
        out->kind = SseInstruction::kScalarSingle;
      else if (simd_prefix == 0xF3)
        out->kind = SseInstruction::kScalarDouble;
      else
        out->kind = SseInstruction::kPacked;
      return true;
    case 0x2C:
    case 0x2D:  // cvt(t)sd2si / cvt(t)ss2si into a general register
      if (simd_prefix != 0xF2 && simd_prefix != 0xF3) return false;
      out->kind = SseInstruction::kToInteger;
      return true;
    default:
      return false;
  }
}

// Decodes the SSE/SSE2 arithmetic and conversion instructions a compiler
// emits for double and float expressions, legacy or VEX.128 encoded.
bool decode_sse(const unsigned char* p, SseInstruction* out) {
  const unsigned char* start = p;
  SsePrefixes pre;
  p = read_vex_or_escape(skip_legacy_prefixes(p, pre), pre);
  if (p == nullptr) return false;
  unsigned char op = *p++;
  unsigned char modrm = *p++;
  int mod = modrm >> 6;
  int reg = ((modrm >> 3) & 7) | ((pre.rex & 0x4) ? 8 : 0);
  p = skip_memory_operand(p, mod, modrm & 7);
  out->length = static_cast<int>(p - start);
  out->dest = reg;
  out->src1 = pre.vex ? pre.vvvv : -1;
  out->wide = (pre.rex & 0x8) != 0;
  return classify_sse_opcode(op, pre.simd_prefix, out);
}

// Register numbers of the encoding mapped to the saved general registers.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

void write_result(ucontext_t* uc, const SseInstruction& ins, double result) {
  _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  unsigned* x = fp->_xmm[ins.dest].element;
  if (ins.src1 >= 0 && ins.src1 != ins.dest && ins.kind != SseInstruction::kPacked) {
    std::memcpy(x, fp->_xmm[ins.src1].element, sizeof fp->_xmm[0].element);
  }
  switch (ins.kind) {
    case SseInstruction::kScalarDouble:
      std::memcpy(&x[0], &result, sizeof result);
      break;
    case SseInstruction::kScalarSingle: {
      float f = static_cast<float>(result);
      std::memcpy(&x[0], &f, sizeof f);
      break;
    }
    case SseInstruction::kPacked:
      std::memset(x, 0, sizeof fp->_xmm[0].element);
      break;
    case SseInstruction::kToInteger: {
      greg_t& r = uc->uc_mcontext.gregs[kGreg[ins.dest]];
      r = ins.wide ? static_cast<greg_t>(static_cast<long long>(result))
                   : static_cast<greg_t>(static_cast<unsigned>(static_cast<int>(result)));
      break;
    }
  }
}

// The IEEE exception filter: lets the fix-up decide and, when it answers
// continue, completes the faulting operation with the fixed result.
int ieee_filter(ucontext_t* uc) {
  if (uc == nullptr || uc->uc_mcontext.fpregs == nullptr) return VKFPE_EXECUTE_HANDLER;
  _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  unsigned x87_pending = fp->swd & ~fp->cwd & 0x3F;
  if ((fp->swd & 0x80) != 0 && x87_pending != 0) {
    // x87 faults are reported at the next waiting instruction: clear the
    // pending state so that instruction completes.
    VKFPE_record record{cause_of_flags(x87_pending), 0.0, false};
    int answer = VKFPE_fixup(&record);
    if (answer == VKFPE_CONTINUE_EXECUTION) fp->swd &= static_cast<unsigned short>(~0x80FFu);
    return answer;
  }
  unsigned mx = fp->mxcsr;
  unsigned pending = mx & ~(mx >> 7) & kMxFlags;
  VKFPE_record record{cause_of_flags(pending), 0.0, false};
  int answer = VKFPE_fixup(&record);
  if (answer != VKFPE_CONTINUE_EXECUTION) return answer;
  SseInstruction ins;
  auto* rip = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.gregs[REG_RIP]);
  if (record.result_valid && decode_sse(rip, &ins)) {
    write_result(uc, ins, record.result);
    uc->uc_mcontext.gregs[REG_RIP] += ins.length;
    fp->mxcsr = armed_mxcsr(mx);
  } else {
    // An instruction the fix-up cannot complete runs again with its traps
    // masked (IEEE default result) until the next fpinit_.
    fp->mxcsr = (mx & ~kMxFlags) | (pending << 7);
  }
  return answer;
}

unsigned fault_code(const siginfo_t* info, const ucontext_t* uc) {
  if (info == nullptr) return 0;
  const _libc_fpstate* fp = uc != nullptr ? uc->uc_mcontext.fpregs : nullptr;
  switch (info->si_code) {
    case FPE_FLTDIV:
      return VKFPE_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
      return VKFPE_OVERFLOW;
    case FPE_FLTINV:
      if (fp != nullptr && (fp->swd & 0x80) != 0 && (fp->swd & 0x41) == 0x41) return VKFPE_STACK_CHECK;
      return VKFPE_INVALID_OPERATION;
    case FPE_FLTUND:
      if (fp != nullptr && (((fp->mxcsr & 0x02) != 0 && (fp->mxcsr & 0x100) == 0) ||
                            ((fp->swd & 0x02) != 0 && (fp->cwd & 0x02) == 0)))
        return VKFPE_DENORMAL_OPERAND;
      return VKFPE_UNDERFLOW;
    case FPE_FLTRES:
      return VKFPE_INEXACT_RESULT;
    case FPE_INTDIV:
      return VKFPE_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
      return VKFPE_INT_OVERFLOW;
    default:
      return static_cast<unsigned>(info->si_code);
  }
}

// Top-level filter for floating-point faults that no other handler claims.
void fpe_filter(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  unsigned code = fault_code(info, uc);
  fpinit_();
  if (code == VKFPE_DIVIDE_BY_ZERO || code == VKFPE_INVALID_OPERATION || code == VKFPE_OVERFLOW ||
      code == VKFPE_STACK_CHECK) {
    VKFPE_report(code);
    if (ieee_filter(uc) == VKFPE_CONTINUE_EXECUTION) return;
  }
  // Execute handler: the process ends by the signal's default action.
  signal(SIGFPE, SIG_DFL);
  raise(SIGFPE);
  _exit(128 + SIGFPE);
}

}  // namespace

void fpinit_() {
  feclearexcept(FE_ALL_EXCEPT);
  arm();
  install_filter();
  if (!g_initialised) {
    g_initialised = true;
    const char* v = std::getenv("VKSY_CONTINUE_ON_FPE");
    if (v != nullptr && v[0] >= '1' && v[0] <= '4' && v[1] == '\0') g_mode = v[0] - '0';
  }
}

void VKFPE_disarm() {
  _mm_setcsr((_mm_getcsr() & ~kMxFlags) | kMxMasks);
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>(cw | kX87Masks);
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}

void VKFPE_text(unsigned code, char* out, std::size_t size) {
  const char* text = nullptr;
  switch (code) {
    case VKFPE_DIVIDE_BY_ZERO:
      text = "Floating Point Divide by Zero";
      break;
    case VKFPE_INVALID_OPERATION:
      text = "Floating Point Invalid Operation";
      break;
    case VKFPE_OVERFLOW:
      text = "Floating Point Overflow";
      break;
    case VKFPE_STACK_CHECK:
      text = "Floating Point Stack Check";
      break;
    default:
      break;
  }
  if (text != nullptr)
    std::snprintf(out, size, "%s", text);
  else
    std::snprintf(out, size, "Floating Point Exception 0x%x", code);
}

void VKFPE_report(unsigned code) {
  feclearexcept(FE_ALL_EXCEPT);
  arm();
  char text[64];
  VKFPE_text(code, text, sizeof text);
  VKFPE_message(text);
}

void VKFPE_message(const char* text) {
  if (text == nullptr) text = "";
  if (g_count < 200) ++g_count;
  switch (g_mode) {
    case 2:
      if (g_count < 10) ERROR_note(__FILE_NAME__, __LINE__, "%s", text);
      if (g_count < 200) lprintf(">>> FPE error: %s\n", text);
      break;
    case 3:
      ERROR_note(__FILE_NAME__, __LINE__, "%s", text);
      break;
    case 4:
      if (ERROR_signal_handler_fn hook = ERROR_ask_signal_handler()) hook(8);
      ERROR_raise(__FILE_NAME__, __LINE__, 8, "%s", text);
    default:
      break;
  }
}

int VKFPE_fixup(VKFPE_record* record) {
  if (record == nullptr) return VKFPE_EXECUTE_HANDLER;
  if ((record->cause & (VKFPE_CAUSE_DIVIDE_BY_ZERO | VKFPE_CAUSE_OVERFLOW | VKFPE_CAUSE_INVALID)) == 0)
    return VKFPE_EXECUTE_HANDLER;
  record->result = 0.0;
  record->result_valid = true;
  return VKFPE_CONTINUE_EXECUTION;
}

int VKFPE_ask_mode() { return g_mode; }
int VKFPE_ask_fault_count() { return g_count; }
