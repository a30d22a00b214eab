// Program arguments: the command line split into words once at start-up, the
// program's own name and the arguments that are not switches.
#pragma once

#include <cstdint>

// Error numbers of the argument module (range 1045000, 5000 wide).
enum : int32_t {
  ARG_ERR_SWITCH_NOT_FOUND = 1045000,
  ARG_ERR_BUFFER_TOO_SMALL = 1045001,
  ARG_ERR_ARGUMENT_NOT_FOUND = 1045002,
};

// Hands main()'s argc/argv to the module; call it before sys_ftn_init_main_.
// The command line text is then the argv words joined by blanks. Without this
// call arg_ftn_init_module_ reads /proc/self/cmdline instead.
void ARG_set_command_line(int argc, const char* const* argv);

// Once only: takes the command line text, counts its blank- or tab-separated
// words within its first 255 characters, keeps that many words of the full
// text (quotes have no meaning) and calls ARG_init_module.
void arg_ftn_init_module_();

// Once only: registers the error range, keeps count words (copied into
// persistent storage) and derives the program name.
void ARG_init_module(int32_t count, const char* const* words);

// The n-th word (from 0) among the words not beginning with '-', word 0 being
// the program; nullptr when there are fewer.
const char* ARG_get_argument(int32_t n);

// The part of word 0 after its last '/', all of it without one; "unknown"
// before the module is initialised.
const char* ARG_get_program_name();

// The number of words kept (0 before the module is initialised).
int32_t ARG_ask_word_count();
