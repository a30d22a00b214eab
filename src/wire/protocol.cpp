// The record codecs of the protocol: one walk over a field table encodes,
// decodes or cleans any record; the codec does each field's own syntax.
#include "wire/protocol.h"

#include <cstring>

#include "wire/field_text.h"
#include "wire/stream.h"

namespace pqw {
namespace {

char* at(void* wire, const Field& f) { return static_cast<char*>(wire) + f.offset; }
const char* at(const void* wire, const Field& f) { return static_cast<const char*>(wire) + f.offset; }

}  // namespace

// A blank before every field and one after the last, as a format of runs
// (" %17b %18d ") writes them.
int encode_fields(std::span<const Field> fields, const void* wire, char* out, int capacity) {
  int pos = 0;
  for (const Field& f : fields) {
    if (pos >= capacity) return -1;
    out[pos++] = ' ';
    int n = 0;
    if (f.kind == Kind::kBlock) {
      n = xiEnStreamN(out + pos, capacity - pos, "%b", f.width, at(wire, f));
    } else {
      std::int32_t v;
      std::memcpy(&v, at(wire, f), sizeof v);
      n = xiEnStreamN(out + pos, capacity - pos, "%d", static_cast<int>(v));
    }
    if (n < 0) return -1;
    pos += n;
  }
  if (pos >= capacity) return -1;
  out[pos++] = ' ';
  return pos;
}

int decode_fields_faults(std::span<const Field> fields, void* wire, char* text, int length) {
  int pos = 0;
  int faults = 0;
  for (const Field& f : fields) {
    if (f.kind == Kind::kBlock) {
      xiDeStreamFrom(text, length, &pos, &faults, " %b", at(wire, f), f.width);
    } else {
      int v = 0;
      std::int32_t old;
      std::memcpy(&old, at(wire, f), sizeof old);
      v = old;
      xiDeStreamFrom(text, length, &pos, &faults, " %d", &v);
      std::int32_t nv = v;
      std::memcpy(at(wire, f), &nv, sizeof nv);
    }
  }
  xiDeStreamFrom(text, length, &pos, &faults, " ");
  return faults;
}

bool decode_fields(std::span<const Field> fields, void* wire, char* text, int length) {
  // Every value converted whole; a text that ends before the trailing
  // separators still counts as well-formed.
  return (decode_fields_faults(fields, wire, text, length) & ~STREAM_FAULT_SHORT) == 0;
}

void clean_fields(std::span<const Field> fields, void* wire) {
  for (const Field& f : fields) {
    if (f.kind != Kind::kBlock) continue;
    const auto width = static_cast<std::size_t>(f.width);
    if (f.clean == Clean::kWord) clean_word(at(wire, f), width);
    if (f.clean == Clean::kText) clean_text(at(wire, f), width);
  }
}

void clean_blocks(std::span<const Field> fields, void* wire) {
  for (const Field& f : fields)
    if (f.kind == Kind::kBlock) clean_text(at(wire, f), static_cast<std::size_t>(f.width));
}

}  // namespace pqw
