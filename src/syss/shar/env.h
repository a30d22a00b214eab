// Environment variables and the environment file: one lookup for every
// configuration value, process environment first, then the file's definitions.
#pragma once

#include <cstdint>

#include "syss/shar/counted.h"

// Error numbers of the environment module (range 1035000, 5000 wide).
enum : int32_t {
  ENV_ERR_NO_TRANSLATION = 1035000,
  ENV_ERR_BUFFER_TOO_SMALL = 1035001,
  ENV_ERR_IF_WITHOUT_ENDIF = 1035002,
  ENV_ERR_EXTRA_ENDIF = 1035003,
  ENV_ERR_RECURSIVE_INCLUDE = 1035004,
  ENV_ERR_INCLUDE_MISSING = 1035005,
  ENV_ERR_NOT_INITIALISED = 1035006,
  ENV_ERR_SET_FAILED = 1035007,
  ENV_ERR_NO_FILE = 1035008,
  ENV_ERR_NULL_POINTER = 1035009,
  ENV_ERR_ROOT_DIR_UNSET = 1035010,
  ENV_ERR_NO_CLOSE_BRACE = 1035011,
  ENV_ERR_NO_CLOSE_QUOTE = 1035012,
};

// The name of the environment file searched for by ENV_vk_init.
inline constexpr const char* ENV_FILE_NAME = "vksy_env.dat";

// Registers the module's error range with the error module (once).
void ENV_init_module();

// Finds and loads the environment file (once): VKSY_ENV_FILE, then
// ./vksy_env.dat, then $HOME/vksy_env.dat, then $VKSY_ROOT_DIR/vksy_env.dat
// (those three variables from the process environment only), and only when
// none of these could be loaded, the installed system file
// (ENV_ask_system_file). No file found is not an error. A syntax error in the
// file raises its error, ending the run.
void ENV_vk_init();

// The installed system environment file, <sysconfdir>/plotq/vksy_env.dat
// with the folder fixed when the program is configured.
const char* ENV_ask_system_file();

// Loads one file (and its includes). Returns 0 when loaded, ENV_ERR_NO_FILE
// when it cannot be opened. Errors inside the file are raised through the
// error module and do not return.
int32_t ENV_load_file(const char* path);

// The value of name: the process environment's, else the first definition of
// the environment file, else nullptr. Translating "VKSY_ROOT_DIR" when it is
// defined nowhere raises ENV_ERR_ROOT_DIR_UNSET (ends the run). The pointer
// stays valid until the same name is set in the process environment again.
const char* ENV_translate_variable(const char* name);

// Counted form: result receives the whole value and a NUL when the value has
// at most capacity characters (status 0), else its first capacity - 1
// characters (none for a capacity of 0 or less) and a NUL (status
// ENV_ERR_BUFFER_TOO_SMALL); capacity is clamped to CountedString::kCapacity.
// ENV_ERR_NO_TRANSLATION (result empty) when the name has no value.
void env_ftn_translate_variable_(const CountedString& name, const int32_t& capacity, CountedString& result,
                                 int32_t& status);

// A new text (from SM_alloc; the caller frees it with SM_free) with every
// $NAME and ${NAME} reference replaced by its value, or nullptr when a "${"
// has no closing brace. status: ENV_ERR_NO_TRANSLATION when some reference had
// no value (it is removed), else 0. Substitutions are bounded so that a value
// referring to itself cannot loop: past the bound the rest stays unexpanded.
char* ENV_expand_name(const char* text, int32_t* status);

// The number of definitions loaded from environment files.
int32_t ENV_ask_definition_count();
