// Text values of this system: bytes in code page 437 with a declared maximum length.
// Storing a longer value keeps its first characters up to the maximum; nothing is
// ever converted. The bytes live inline, so a text never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

template <std::size_t Max>
class BoundedText {
  static_assert(Max >= 1 && Max <= 255, "a text holds at most 255 characters");

 public:
  static constexpr std::size_t kMax = Max;

  BoundedText() = default;
  BoundedText(std::string_view text) { Assign(text); }               // NOLINT: cutting is the point
  BoundedText(const char* text) { Assign(std::string_view(text)); }  // NOLINT
  template <std::size_t Other>
  BoundedText(const BoundedText<Other>& text) {  // NOLINT
    Assign(text.View());
  }

  void Assign(std::string_view text) {
    length_ = static_cast<std::uint8_t>(text.size() < Max ? text.size() : Max);
    for (std::size_t i = 0; i < length_; ++i) bytes_[i] = text[i];
  }
  /// Appends as much of the text as still fits.
  void Append(std::string_view text) {
    for (char c : text) {
      if (length_ == Max) return;
      bytes_[length_++] = c;
    }
  }
  void Append(char c) {
    if (length_ < Max) bytes_[length_++] = c;
  }
  /// Keeps the first `length` characters (nothing changes if the text is shorter).
  void Truncate(std::size_t length) {
    if (length < length_) length_ = static_cast<std::uint8_t>(length);
  }
  void Clear() { length_ = 0; }

  std::string_view View() const { return std::string_view(bytes_.data(), length_); }
  operator std::string_view() const { return View(); }  // NOLINT
  std::string Str() const { return std::string(View()); }
  const char* Data() const { return bytes_.data(); }
  char* MutableData() { return bytes_.data(); }
  /// For readers that fill MutableData() directly.
  void SetLength(std::size_t length) {
    length_ = static_cast<std::uint8_t>(length < Max ? length : Max);
  }
  std::size_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  char operator[](std::size_t i) const { return bytes_[i]; }
  char& operator[](std::size_t i) { return bytes_[i]; }
  char Back() const { return bytes_[length_ - 1]; }

  friend bool operator==(const BoundedText& a, std::string_view b) { return a.View() == b; }

 private:
  std::array<char, Max> bytes_{};
  std::uint8_t length_ = 0;
};

using Text8 = BoundedText<8>;
using Text12 = BoundedText<12>;
using Text67 = BoundedText<67>;
using Text79 = BoundedText<79>;
using Text255 = BoundedText<255>;

/// The parts one after the other, kept to the maximum of the result type.
template <std::size_t Max>
BoundedText<Max> Concat(std::initializer_list<std::string_view> parts) {
  BoundedText<Max> text;
  for (std::string_view part : parts) text.Append(part);
  return text;
}
