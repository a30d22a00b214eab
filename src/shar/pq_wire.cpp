// The record codecs of the protocol: one walk over a field table encodes,
// decodes or cleans any record; the codec does each field's own syntax.
#include "shar/pq_wire.h"

#include <cstring>

#include "shar/pqi_stream.h"

namespace pqw {
namespace {

bool printable_nonblank(char c) { return c > ' ' && c < 0x7F; }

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

void clean_word(char* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && printable_nonblank(field[i])) ++i;
  std::memset(field + i, 0, width - i);
}

void clean_text(char* field, std::size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  if (nul == nullptr) return;
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(nul) - field);
  std::memset(field + i, 0, width - i);
}

void clean_fields(std::span<const Field> fields, void* wire) {
  for (const Field& f : fields) {
    if (f.kind != Kind::kBlock) continue;
    const auto width = static_cast<std::size_t>(f.width);
    if (f.clean == Clean::kWord) clean_word(at(wire, f), width);
    if (f.clean == Clean::kText) clean_text(at(wire, f), width);
  }
}

}  // namespace pqw
