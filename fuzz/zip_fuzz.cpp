// The ZIP end-record parser and the in-place comment edit. The input is the new
// comment's length (two bytes, little-endian), the comment, then the archive. A refused
// edit must leave the file byte for byte; an accepted one must leave every byte before
// the comment length field, end the file with the new comment and give back exactly that
// comment when parsed again. The edit accepts what the parse accepts with that comment
// as the one being written, and decides as Prepare on the archive opened read-only does. A
// stopped move is acted on only where its note names this end record. The edit cut inside
// one of its writes is finished by the same edit to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zipcomment/end_record.h"
#include "zipcomment/move_note.h"
#include "zipcomment/zip_comment.h"

namespace {

// The archive's end as the edit finds it: with `resumed`, the comment being written, even an
// empty one; without, as a plain read.
zipcomment::Result Parse(std::string_view archive, zipcomment::EndRecord& found,
                         const std::string_view* resumed = nullptr) {
  const zipcomment::ReadAt read_at = [archive](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > archive.size() || out.size() > archive.size() - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), archive.data() + offset, out.size());
    return true;
  };
  if (resumed == nullptr) return zipcomment::FindEndRecord(archive.size(), read_at, found);
  const std::span<const std::uint8_t> comment(
      reinterpret_cast<const std::uint8_t*>(resumed->data()), resumed->size());
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  return zipcomment::Locate(archive.size(), read_at, tail, tail_start, found, &comment);
}

/// What an accepted end record must be: a signature, then the comment it announces, then
/// padding or bytes of `resumed` in their places, data that stays, or a stopped move's
/// copy of that data and its note, to the end of the file.
void CheckAccepted(std::string_view archive, const zipcomment::EndRecord& found,
                   std::string_view resumed = {}) {
  fuzz::Check(found.offset + zipcomment::kEndRecordSize <= archive.size(), "record in the file");
  fuzz::Check(archive.substr(found.offset, 4) == "PK\5\6", "signature");
  const std::size_t comment_end = found.offset + zipcomment::kEndRecordSize + found.comment_size;
  fuzz::Check(comment_end <= archive.size(), "comment in the file");
  if (found.moving) {
    fuzz::Check(found.trailing_offset >= comment_end && found.trailing_size > 0 &&
                    found.trailing_offset + found.trailing_size < archive.size(),
                "a stopped move's copy lies after the comment");
    fuzz::Check(comment_end + found.padding_size == archive.size(), "all after the comment goes");
    if (found.copy_offset != 0) {
      fuzz::Check(
          found.copy_offset >= comment_end &&
              found.copy_offset + found.trailing_size + zipcomment::kMoveNoteSize == archive.size(),
          "the copy stands right before the note that ends the file");
      // The note names this end record's length field.
      char at[24];
      std::snprintf(
          at, sizeof at, " at %016llX",
          static_cast<unsigned long long>(found.offset + zipcomment::kCommentLengthOffset));
      fuzz::Check(archive.substr(archive.size() - zipcomment::kMoveNoteSize).find(at) !=
                      std::string_view::npos,
                  "a note of this archive's own move");
    }
    return;
  }
  if (found.trailing_size > 0) {
    fuzz::Check(found.padding_size == 0 && found.trailing_offset == comment_end &&
                    comment_end + found.trailing_size == archive.size(),
                "data after the comment fills the end");
    fuzz::Check(archive.substr(comment_end).find("PK\5\6") == std::string_view::npos,
                "no signature in the data after the comment");
    return;
  }
  fuzz::Check(comment_end + found.padding_size == archive.size(),
              "comment and padding fill the end");
  for (std::size_t i = comment_end; i < archive.size(); ++i) {
    const std::size_t at = i - (found.offset + zipcomment::kEndRecordSize);
    const char byte = archive[i];
    fuzz::Check(byte == 0 || byte == '\x1A' || (at < resumed.size() && resumed[at] == byte),
                "padding is NUL, Ctrl-Z or the comment being written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t comment_size = std::min<std::size_t>(data[0] | data[1] << 8, input.size());
  const std::string_view comment = input.substr(0, comment_size);
  const std::string_view archive = input.substr(comment_size);

  zipcomment::EndRecord plain;
  const zipcomment::Result plain_parse = Parse(archive, plain);
  if (plain_parse.status == zipcomment::Status::kOk) CheckAccepted(archive, plain);
  (void)zipcomment::Describe(plain_parse);
  zipcomment::EndRecord found;
  const zipcomment::Result parsed = Parse(archive, found, &comment);
  if (parsed.status == zipcomment::Status::kOk) CheckAccepted(archive, found, comment);

  const std::string path = fuzz::ScratchDir() + "/A.ZIP";
  fuzz::WriteFile(path, archive);
  const auto* comment_bytes = reinterpret_cast<const std::uint8_t*>(comment.data());
  const std::span<const std::uint8_t> comment_span(comment_bytes, comment.size());
  // What the check asks: the same decision, on the archive opened read-only.
  const zipcomment::Prepared prepared = zipcomment::PrepareReadOnly(path, comment_span, false);
  std::vector<zipcomment::WriteStep> steps;
  zipcomment::Outcome outcome;
  const zipcomment::Result edited = zipcomment::ReplaceComment(
      path, comment_span, false, [&](const zipcomment::WriteStep& step) { steps.push_back(step); },
      &outcome);
  const std::string after = fuzz::ReadFile(path);
  fuzz::Check(prepared.result.status == edited.status, "Prepare and the edit disagree");
  if (edited.status != zipcomment::Status::kOk) {
    fuzz::Check(after == archive, "a refused edit changed the file");
    // Refusals of the edit alone: the comment, or the comment with the data after it.
    const bool comment_refused = edited.status == zipcomment::Status::kCommentHasSignature ||
                                 edited.status == zipcomment::Status::kCommentTooLong ||
                                 edited.status == zipcomment::Status::kNoRoomToMove ||
                                 edited.status == zipcomment::Status::kMaySpellSignature ||
                                 edited.status == zipcomment::Status::kMayCompleteRecord;
    fuzz::Check(comment_refused || edited.status == parsed.status, "edit and parse disagree");
    return 0;
  }
  fuzz::Check(parsed.status == zipcomment::Status::kOk, "edited an archive the parse refused");
  fuzz::Check(outcome.end_size > zipcomment::kLibarchiveReach || outcome.bsdtar_losses == 0,
              "a bsdtar warning for an end record within its reach");
  const std::size_t kept = found.offset + zipcomment::kCommentLengthOffset;
  fuzz::Check(after.substr(0, kept) == archive.substr(0, kept), "bytes before the comment changed");
  zipcomment::EndRecord found_after;
  fuzz::Check(Parse(after, found_after).status == zipcomment::Status::kOk, "edited file parses");
  CheckAccepted(after, found_after);
  fuzz::Check(found_after.offset == found.offset, "same end record");
  fuzz::Check(found_after.padding_size == 0 && !found_after.moving,
              "the file ends with the comment and the data after it");
  const std::size_t comment_start = found_after.offset + zipcomment::kEndRecordSize;
  fuzz::Check(std::string_view(after).substr(comment_start, found_after.comment_size) == comment,
              "the new comment reads back");
  fuzz::Check(std::string_view(after).substr(comment_start + found_after.comment_size) ==
                  archive.substr(found.trailing_offset, found.trailing_size),
              "the data after the old comment follows the new one");

  // Cut inside one of its writes (chosen by the input), the same edit finishes the job. A
  // write stops inside only where a kill comes between the pages the kernel copies, or where
  // a file size limit cuts a write that makes the file longer; one within a page of the file
  // as it stands lands whole.
  constexpr std::size_t kPage = 4096;
  const auto splits = [&](const zipcomment::WriteStep& step, std::size_t file_size) {
    const std::size_t end = step.offset + step.bytes.size();
    return step.kind == zipcomment::WriteStep::Kind::kWrite && step.bytes.size() > 1 &&
           (end > file_size || step.offset / kPage != (end - 1) / kPage);
  };
  std::size_t writes = 0;
  std::size_t file_size = archive.size();
  for (const zipcomment::WriteStep& step : steps) {
    writes += splits(step, file_size);
    if (step.kind == zipcomment::WriteStep::Kind::kTruncate) file_size = step.size;
    if (step.kind == zipcomment::WriteStep::Kind::kWrite) {
      file_size = std::max<std::size_t>(file_size, step.offset + step.bytes.size());
    }
  }
  if (writes == 0) return 0;
  const std::size_t pick = (size * 31 + data[size - 1]) % writes;
  std::string state(archive);
  std::size_t seen = 0;
  for (const zipcomment::WriteStep& step : steps) {
    if (step.kind == zipcomment::WriteStep::Kind::kTruncate) {
      state.resize(step.size);
      continue;
    }
    if (step.kind != zipcomment::WriteStep::Kind::kWrite) continue;
    const bool cut_here = splits(step, state.size()) && seen++ == pick;
    const std::size_t length =
        cut_here ? 1 + (size * 7) % (step.bytes.size() - 1) : step.bytes.size();
    if (state.size() < step.offset + length) state.resize(step.offset + length, '\0');
    std::memcpy(state.data() + step.offset, step.bytes.data(), length);
    if (cut_here) break;
  }
  fuzz::WriteFile(path, state);
  const zipcomment::Result redo = zipcomment::ReplaceComment(path, comment_span, false);
  fuzz::Check(redo.status == zipcomment::Status::kOk, "a cut edit is not finished");
  fuzz::Check(fuzz::ReadFile(path) == after, "a cut edit is finished to other bytes");
  return 0;
}
