// Floating-point set-up: trap modes, the top-level floating-point fault
// filter with its reporting modes and zero fix-up, and idiv1_.
#pragma once

#include <cstddef>
#include <cstdint>

// Fault codes (the system's exception codes, kept for the report texts).
inline constexpr unsigned VKFPE_DENORMAL_OPERAND = 0xC000008Du;
inline constexpr unsigned VKFPE_DIVIDE_BY_ZERO = 0xC000008Eu;
inline constexpr unsigned VKFPE_INEXACT_RESULT = 0xC000008Fu;
inline constexpr unsigned VKFPE_INVALID_OPERATION = 0xC0000090u;
inline constexpr unsigned VKFPE_OVERFLOW = 0xC0000091u;
inline constexpr unsigned VKFPE_STACK_CHECK = 0xC0000092u;
inline constexpr unsigned VKFPE_UNDERFLOW = 0xC0000093u;
inline constexpr unsigned VKFPE_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr unsigned VKFPE_INT_OVERFLOW = 0xC0000095u;

// Answers of the filter and of the fix-up handler.
inline constexpr int VKFPE_EXECUTE_HANDLER = 1;      // the process ends
inline constexpr int VKFPE_CONTINUE_EXECUTION = -1;  // the faulting operation is done with the fixed result

// Cause flags of a fault record.
inline constexpr unsigned VKFPE_CAUSE_INEXACT = 0x01;
inline constexpr unsigned VKFPE_CAUSE_UNDERFLOW = 0x02;
inline constexpr unsigned VKFPE_CAUSE_OVERFLOW = 0x04;
inline constexpr unsigned VKFPE_CAUSE_DIVIDE_BY_ZERO = 0x08;
inline constexpr unsigned VKFPE_CAUSE_INVALID = 0x10;

// One floating-point fault as the fix-up handler sees it.
struct VKFPE_record {
  unsigned cause;     // VKFPE_CAUSE_* flags
  double result;      // the 8-byte result of the operation
  bool result_valid;  // result holds the value to deliver
};

// Clears pending exception flags, masks inexact and underflow and traps
// invalid, divide-by-zero, overflow and denormal operands (SSE and x87),
// installs the fault filter on SIGFPE when no other handler claims that
// signal, and the first time only reads VKSY_CONTINUE_ON_FPE ("1".."4";
// anything else keeps mode 2).
void fpinit_();
// Masks every floating-point trap and clears the flags (for tests and for
// code that must run with IEEE default results).
void VKFPE_disarm();
// Reports one fault text by the reporting mode: 1 silent, 2 note while fewer
// than 10 faults and ">>> FPE error: %s" while fewer than 200, 3 note every
// time, 4 raise error 8 (ends the run).
void VKFPE_message(const char* text);
// Clears the flags, re-arms the traps and reports the fault code's text.
void VKFPE_report(unsigned code);
// The report text for a fault code ("Floating Point Exception 0x%x" for
// codes without one of their own). Writes at most size - 1 characters.
void VKFPE_text(unsigned code, char* out, std::size_t size);
// The fix-up rule: for divide-by-zero, overflow or invalid causes the result
// becomes 0 and valid and the answer is VKFPE_CONTINUE_EXECUTION; otherwise
// VKFPE_EXECUTE_HANDLER.
int VKFPE_fixup(VKFPE_record* record);
// The current reporting mode (1..4) and fault count (held at 200).
int VKFPE_ask_mode();
int VKFPE_ask_fault_count();

// Integer division truncating toward zero; the remainder has the sign of a.
// A divisor of 0 gives quotient 0 and remainder a; INT_MIN / -1 gives
// quotient INT_MIN and remainder 0.
void idiv1_(const int& a, const int& b, int& quotient, int& remainder);
