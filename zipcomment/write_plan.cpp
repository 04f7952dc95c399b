// The write planner: the steps of a comment write, in the order that keeps every state
// readable and finishable, and the test that no state spells an end record signature.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "zipcomment/move_note.h"
#include "zipcomment/records.h"
#include "zipcomment/zip_comment.h"

namespace zipcomment {
namespace {

// The plan as it is built: the image of the file's end that its steps make so far.
struct Planner {
  std::uint64_t base = 0;  // file offset of image[0], the length field
  std::vector<std::uint8_t> image;
  std::vector<WriteStep> steps;
  // Steps since the last flush. At the start too: the bytes found in place may be a
  // stopped run's writes that are not yet on disk, and the first flush must order them
  // before this run's length field or cut.
  bool dirty = true;

  // One write of `wanted` at image position `at`, cut to the bytes that differ; bytes
  // past the image's end are written whatever they are (they extend the file).
  void Write(std::size_t at, std::span<const std::uint8_t> wanted) {
    std::size_t first = 0;
    std::size_t last = wanted.size();
    const auto same = [&](std::size_t i) {
      return at + i < image.size() && image[at + i] == wanted[i];
    };
    while (first < last && same(first)) ++first;
    while (last > first && same(last - 1)) --last;
    if (first == last) return;
    WriteStep step;
    step.offset = base + at + first;
    step.bytes.assign(wanted.begin() + first, wanted.begin() + last);
    if (image.size() < at + last) image.resize(at + last, 0);
    std::copy(step.bytes.begin(), step.bytes.end(), image.begin() + at + first);
    steps.push_back(std::move(step));
    dirty = true;
  }
  void Truncate(std::size_t size) {
    if (size >= image.size()) return;
    WriteStep step;
    step.kind = WriteStep::Kind::kTruncate;
    step.size = base + size;
    image.resize(size);
    steps.push_back(std::move(step));
    dirty = true;
  }
  void Flush() {
    if (!dirty) return;
    WriteStep step;
    step.kind = WriteStep::Kind::kFlush;
    steps.push_back(std::move(step));
    dirty = false;
  }
  // Sets the length field. Its two bytes may land apart when they lie in two sectors;
  // then each torn value must count no more than `present` bytes, or the bytes go in
  // turn. Returns the largest value that may stand meanwhile.
  std::uint16_t Length(std::uint16_t value, std::size_t present) {
    const std::uint16_t old = LengthOf(image);
    if (old == value) return value;
    const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value & 0xFF),
                                               static_cast<std::uint8_t>(value >> 8)};
    const bool straddles = (base + 1) % kSectorSize == 0;
    const auto low_first = static_cast<std::uint16_t>((old & 0xFF00) | (value & 0x00FF));
    const auto high_first = static_cast<std::uint16_t>((value & 0xFF00) | (old & 0x00FF));
    const bool both_bytes = (old & 0xFF) != (value & 0xFF) && (old >> 8) != (value >> 8);
    if (!straddles || !both_bytes || std::max(low_first, high_first) <= present) {
      Write(0, bytes);
      return std::max({old, value, straddles ? std::max(low_first, high_first) : value});
    }
    // One of the two always fits: the one whose high byte is the smaller.
    const bool low = low_first <= present;
    Write(low ? 0 : 1, std::span(bytes).subspan(low ? 0 : 1, 1));
    Flush();
    Write(low ? 1 : 0, std::span(bytes).subspan(low ? 1 : 0, 1));
    return std::max(value, low ? low_first : high_first);
  }
};

}  // namespace

std::vector<WriteStep> PlanCommentWrite(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target) {
  Planner plan;
  plan.base = record_offset + kCommentLengthOffset;
  plan.image.assign(current.begin(), current.end());
  const std::uint16_t old_size = LengthOf(current);
  const std::uint16_t new_size = LengthOf(target);
  const std::span<const std::uint8_t> body = target.subspan(2);
  constexpr std::size_t kBody = 2;  // image position of the comment
  std::uint16_t standing = std::max(old_size, new_size);
  if (new_size == old_size) {
    // Every state has the same length field over bytes that are all there.
    plan.Write(kBody, body);
  } else if (new_size > old_size) {
    // Under the old length the new bytes past it are taken as the stopped write they are;
    // the length field may count them only once they are on disk.
    plan.Write(kBody, body);
    plan.Flush();
    standing = plan.Length(new_size, plan.image.size() - kBody);
  } else {
    // Zeros over the rest of the old comment: once the shorter length stands they are
    // padding. The file is cut only after that length is on disk, or a cut landing
    // first would leave the old length counting bytes that are gone.
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    if (bytes.size() < old_size) bytes.resize(old_size, 0);
    plan.Write(kBody, bytes);
    plan.Flush();
    standing = plan.Length(new_size, plan.image.size() - kBody);
  }
  if (target.size() < plan.image.size()) {
    // A cut with nothing written before it may finish a stopped run whose length field is
    // not yet on disk: that, too, must land before the cut.
    if (target.size() - kBody < standing || plan.steps.empty()) plan.Flush();
    plan.Truncate(target.size());
  }
  // No flush at the end: it would order nothing.
  return plan.steps;
}

std::vector<WriteStep> PlanTrailingMove(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target, std::size_t kept,
                                        std::size_t copy_at, std::size_t from) {
  Planner plan;
  plan.base = record_offset + kCommentLengthOffset;
  plan.image.assign(current.begin(), current.end());
  const std::span<const std::uint8_t> data = target.last(kept);
  if (copy_at == std::string::npos) {
    // The note first, past the end of the file: a write that extends the file lands, or
    // stops, with the size, so that every prefix of it is the file as it was or the hole and
    // the first bytes of a note, which this edit knows again. Then the copy into the hole.
    copy_at = std::max(from, target.size());
    plan.Write(copy_at + kept, MoveNote(data, LengthOf(current), LengthOf(target), plan.base));
  }
  // A stopped move's copy and note serve where they stand: only a torn copy is written again.
  plan.Write(copy_at, data);
  // The copy on disk before the data's old place is written over (and a stopped run's
  // copy found in place, which may not be on disk yet).
  plan.Flush();
  plan.Write(2, target.subspan(2));
  // No length that may stand, torn or not, reaches into the copy: a re-run must find it
  // and its note whole after the comment.
  plan.Length(LengthOf(target), copy_at - 2);
  // The comment, the data in its place and the length on disk before the copy goes.
  plan.Flush();
  plan.Truncate(target.size());
  return plan.steps;
}

namespace {

// The four bytes at `start` once `bytes`, written at `at`, have landed up to `cut`, the old
// ones of `image` around them; false where they reach past both.
bool Landed(std::span<const std::uint8_t> image, std::size_t at,
            std::span<const std::uint8_t> bytes, std::size_t cut, std::size_t start,
            std::array<std::uint8_t, kSignatureSize>& out) {
  for (std::size_t k = 0; k < kSignatureSize; ++k) {
    const std::size_t where = start + k;
    if (where >= at && where < cut) {
      out[k] = bytes[where - at];
    } else if (where < image.size()) {
      out[k] = image[where];
    } else {
      return false;
    }
  }
  return true;
}

// A write stopped inside (killed part way, or cut short by a file size limit): its first
// bytes at `at` in `image` written, the old ones after them. True when the two spell a new
// signature where they meet.
template <typename IsNew>
bool CutMaySpell(std::span<const std::uint8_t> image, std::size_t at,
                 std::span<const std::uint8_t> bytes, const IsNew& is_new) {
  std::array<std::uint8_t, kSignatureSize> mixed = {};
  const auto spells = [&](std::size_t cut, std::size_t start) {
    return Landed(image, at, bytes, cut, start, mixed) &&
           HasSignature(mixed, kEndRecordSignature) && is_new(start);
  };
  // An old "P" up to three bytes before the write, and the write's first bytes after it, up to
  // the whole write.
  for (std::size_t start = at >= kSignatureSize - 1 ? at - (kSignatureSize - 1) : 0;
       start < at && start < image.size(); ++start) {
    if (image[start] != 'P') continue;
    for (std::size_t cut = at + 1; cut <= std::min(at + bytes.size(), start + kSignatureSize);
         ++cut) {
      if (spells(cut, start)) return true;
    }
  }
  // A signature across the cut starts with a written "P" and ends in the old bytes.
  const std::size_t end = std::min(image.size(), at + bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const void* p = std::memchr(bytes.data() + i, 'P', bytes.size() - i);
    if (p == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - bytes.data());
    const std::size_t start = at + i;
    if (start + kSignatureSize > image.size()) break;
    for (std::size_t cut = start + 1; cut < start + kSignatureSize && cut < end; ++cut) {
      if (spells(cut, start)) return true;
    }
  }
  return false;
}

}  // namespace

bool MaySpellSignature(std::uint64_t record_offset, std::span<const std::uint8_t> current,
                       std::span<const WriteStep> plan) {
  const std::uint64_t base = record_offset + kCommentLengthOffset;
  const auto spelled = [](std::span<const std::uint8_t> image, std::size_t at) {
    return at + kSignatureSize <= image.size() &&
           HasSignature(image.subspan(at), kEndRecordSignature);
  };
  // Positions of signatures already there (an old comment may quote one) are not new.
  const auto is_new = [&](std::size_t at) { return !spelled(current, at); };
  // But one already there counts for nothing only while its record stays as it is: a write
  // into the record's fields may make it one that checks out, unless the write begins at or
  // before the signature within one sector, so that it lands with the signature overwritten.
  // A ZIP64 locator written in the 20 bytes before it, whole or cut, may do the same.
  for (std::size_t q = 0; q + kSignatureSize <= current.size(); ++q) {
    const void* p = std::memchr(current.data() + q, 'P', current.size() - q);
    if (p == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - current.data());
    if (!spelled(current, q)) continue;
    const bool one_sector =
        (base + q) / kSectorSize == (base + q + kEndRecordSize - 1) / kSectorSize;
    for (const WriteStep& step : plan) {
      if (step.kind != WriteStep::Kind::kWrite) continue;
      const auto w_at = static_cast<std::size_t>(step.offset - base);
      const std::size_t w_end = w_at + step.bytes.size();
      if (w_end <= q + kSignatureSize || w_at >= q + kEndRecordSize) continue;
      if (!(w_at <= q && one_sector)) return true;
    }
    if (q < kZip64LocatorSize) continue;
    const std::size_t locator = q - kZip64LocatorSize;
    for (const WriteStep& step : plan) {
      if (step.kind != WriteStep::Kind::kWrite) continue;
      const auto w_at = static_cast<std::size_t>(step.offset - base);
      const std::size_t w_end = w_at + step.bytes.size();
      if (w_end <= locator || w_at >= locator + kSignatureSize) continue;
      for (std::size_t cut = std::max(w_at + 1, locator + 1);
           cut <= std::min(w_end, locator + kSignatureSize); ++cut) {
        std::array<std::uint8_t, kSignatureSize> mixed = {};
        if (Landed(current, w_at, step.bytes, cut, locator, mixed) &&
            HasSignature(mixed, kZip64LocatorSignature)) {
          return true;
        }
      }
    }
  }
  std::vector<std::uint8_t> before(current.begin(), current.end());
  std::vector<std::uint8_t> after = before;
  for (std::size_t i = 0; i <= plan.size(); ++i) {
    if (i < plan.size() && plan[i].kind == WriteStep::Kind::kWrite) {
      const auto at = static_cast<std::size_t>(plan[i].offset - base);
      if (CutMaySpell(after, at, plan[i].bytes, is_new)) return true;
      if (after.size() < at + plan[i].bytes.size()) after.resize(at + plan[i].bytes.size(), 0);
      std::ranges::copy(plan[i].bytes, after.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    if (i < plan.size() && plan[i].kind == WriteStep::Kind::kTruncate) {
      after.resize(static_cast<std::size_t>(plan[i].size - base));
      continue;
    }
    // The end of an interval: its writes land in sector pieces, in any order.
    for (std::size_t at = 0; at < after.size(); ++at) {
      if (spelled(after, at) && is_new(at)) return true;
    }
    const std::size_t end = std::max(before.size(), after.size());
    for (std::size_t boundary = static_cast<std::size_t>(kSectorSize - base % kSectorSize);
         boundary < end; boundary += kSectorSize) {
      for (std::size_t at = boundary >= 3 ? boundary - 3 : 0; at < boundary; ++at) {
        for (const bool left_written : {false, true}) {
          const std::vector<std::uint8_t>& left = left_written ? after : before;
          const std::vector<std::uint8_t>& right = left_written ? before : after;
          if (at + kSignatureSize > right.size() || boundary > left.size()) continue;
          std::array<std::uint8_t, kSignatureSize> mixed = {};
          for (std::size_t k = 0; k < kSignatureSize; ++k) {
            mixed[k] = (at + k < boundary ? left : right)[at + k];
          }
          if (HasSignature(mixed, kEndRecordSignature) && is_new(at)) return true;
        }
      }
    }
    before = after;
  }
  return false;
}

int FlushCount(std::span<const WriteStep> plan) {
  return static_cast<int>(std::ranges::count_if(
      plan, [](const WriteStep& step) { return step.kind == WriteStep::Kind::kFlush; }));
}

}  // namespace zipcomment
