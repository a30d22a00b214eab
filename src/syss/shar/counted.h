// Counted strings: a 32-bit length followed by the characters, no terminator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The counted string every runtime entry point takes: room for 255
// characters and one terminator, so that texts longer than the 132-character
// limits of the file layer can still be handed in and refused by length.
struct CountedString {
  static constexpr int32_t kCapacity = 255;

  int32_t len = 0;
  char text[kCapacity + 1] = {};

  CountedString() = default;
  CountedString(std::string_view s) { assign(s); }  // NOLINT: implicit on purpose

  // The characters, the length clamped to 0..kCapacity.
  std::string_view view() const {
    return {text, static_cast<std::size_t>(std::clamp<int32_t>(len, 0, kCapacity))};
  }
  std::string str() const { return std::string(view()); }
  // Copies at most kCapacity characters and keeps a NUL after them.
  void assign(std::string_view s) {
    len = static_cast<int32_t>(std::min<std::size_t>(s.size(), kCapacity));
    std::copy_n(s.data(), len, text);
    text[len] = '\0';
  }
};
