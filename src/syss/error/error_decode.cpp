// Error-number decoding: the built-in table for codes 1 to 66 and the
// registry of module ranges with their decoders.
#include <cstring>

#include "syss/error/error.h"
#include "syss/sm/sm.h"

namespace {

// Turns error numbers into text in two stages: codes 1 to 66 go to the constant table alone, other
// codes to the registered ranges, tried in the order they were added. Registration appends to an
// array that moves to a larger block when full, and the lookups scan it linearly, so where ranges
// overlap the earlier one comes first.
struct DecoderEntry {
  int base;
  int count;
  ERROR_decoder_fn decoder;
  const void* data;
};

// Searched first-match. Signal numbers are the host's.
constexpr ERROR_table_entry kBuiltIn[] = {
    {11, "Internal error: memory access violation"},
    {2, "Interrupt"},
    {8, "Floating point error"},
    {4, "Internal error: illegal instruction"},
    {6, "Internal error: abort signal"},
    {ERROR_CODE_INTERNAL, "Internal error"},
    {ERROR_CODE_USER_ABORT, "User abort"},
    {0, nullptr},
};

DecoderEntry* g_entries = nullptr;  // in the persistent storage area
int g_used = 0;
int g_room = 0;

// Half-open test, done in long long because base + count may pass INT_MAX: base 2147483647 with
// count 1 still holds that one code. A count of 0 or less holds nothing.
bool in_range(const DecoderEntry& e, int code) {
  long long c = code;
  return c >= e.base && c < static_cast<long long>(e.base) + e.count;
}

}  // namespace

void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn decoder, const void* data) {
  if (count > 5000)
    ERROR_note(__FILE_NAME__, __LINE__, "Module has registered %d error numbers, starting at %d", count,
               base);
  if (g_used == g_room) {
    int room = g_room == 0 ? 20 : g_room * 2;
    auto* grown =
        static_cast<DecoderEntry*>(SM_alloc_persistent(room * static_cast<int>(sizeof(DecoderEntry))));
    // Leaves before the globals change, so the old array stays usable, but the new range is not
    // added.
    if (grown == nullptr) return;  // the storage manager has reported why
    if (g_used > 0) std::memcpy(grown, g_entries, static_cast<std::size_t>(g_used) * sizeof(DecoderEntry));
    if (g_entries != nullptr) SM_free(g_entries);
    g_entries = grown;
    g_room = room;
  }
  g_entries[g_used++] = {base, count, decoder, data};
}

const char* ERROR_decode(int code) {
  // Codes in this span never reach the registry: 3 has no entry here and gives null even if a
  // registered range covers it.
  if (code >= 1 && code <= 66) return ERROR_decode_in_table(code, kBuiltIn);
  for (int i = 0; i < g_used; ++i) {
    const DecoderEntry& e = g_entries[i];
    if (!in_range(e, code) || e.decoder == nullptr) continue;
    if (const char* text = e.decoder(code, e.data)) return text;
  }
  return nullptr;
}

const char* ERROR_decode_in_table(int code, const void* table) {
  if (table == nullptr) return nullptr;
  for (auto* e = static_cast<const ERROR_table_entry*>(table); e->code != 0; ++e) {
    if (e->code == code) return e->text;
  }
  return nullptr;
}

int ERROR_ask_base(int code) {
  if (code >= 1 && code <= 66) return 0;
  for (int i = 0; i < g_used; ++i) {
    if (in_range(g_entries[i], code)) return g_entries[i].base;
  }
  return 0;
}
