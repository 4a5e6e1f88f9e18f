/*
 * Turns manifest text into a ClientManifest without building a JSON tree. decodeManifest first
 * repairs the bytes and the surrogate escapes, then lets the parser drive a ManifestReader, whose
 * handlers write values straight into the struct. The reader is a small state machine: a key picks
 * the open member, the value that follows is stored, skipped or refused, and finishing it returns
 * to the enclosing place. A handler that returns false stops the parse, and its message becomes
 * the failure.
 */
#include "update/manifest_decode.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json_writer.h"

namespace varnok {
namespace {

using Json = nlohmann::json;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t i) {
  // The length test comes first, so i may lie at the very end, as when a high surrogate escape
  // closes the text and the caller looks six characters further on.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

// The JSON parser refuses unpaired surrogate escapes; the document reads them as U+FFFD, so they are
// rewritten as "\ufffd" before parsing. Only escapes inside strings are touched; anything malformed is
// left for the parser to refuse.
std::string replaceUnpairedSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!inString || (c != '\\' && c != '"')) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    int unit = escapedUnit(text, i);
    if (unit < 0) {  // a two-character escape such as \" or \\ (or a malformed one)
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out += text.substr(i, 6);
    }
    i += 6;
  }
  return out;
}

// Key comparison without regard to case. The member names are ASCII, so besides ASCII letters only the
// two non-ASCII letters that fold to ASCII ones matter: U+017F (long s) and U+212A (Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The long s takes two bytes, so the extra ++i passes the second one; "file" followed by a
    // long s folds to "files".
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Skip stands both for an unknown key and for a known one the caller didn't ask for, so the reader
// treats the two alike.
enum class Member { Skip, Version, Files, TotalFiles, Signature, ArchiveURL, ArchiveSHA256, ArchiveSize };
enum class FileMember { Skip, Path, SHA256, Size };

Member rootMember(const std::string& key, unsigned wanted) {
  struct Entry {
    const char* name;
    Member member;
    unsigned flag;
  };
  static const Entry entries[] = {
      {"version", Member::Version, kManifestVersion},
      {"files", Member::Files, kManifestFiles},
      {"total_files", Member::TotalFiles, kManifestTotalFiles},
      {"signature", Member::Signature, kManifestSignature},
      {"archive_url", Member::ArchiveURL, kManifestArchive},
      {"archive_sha256", Member::ArchiveSHA256, kManifestArchive},
      {"archive_size", Member::ArchiveSize, kManifestArchive},
  };
  std::string folded = foldKey(key);
  // With kManifestSigned (1 | 2 = 3), "signature" carries flag 8, and 3 & 8 is 0, so its value is
  // passed over whatever its type.
  for (const Entry& e : entries)
    if (folded == e.name) return (wanted & e.flag) ? e.member : Member::Skip;
  return Member::Skip;
}

FileMember fileMember(const std::string& key) {
  std::string folded = foldKey(key);
  if (folded == "path") return FileMember::Path;
  if (folded == "sha256") return FileMember::SHA256;
  if (folded == "size") return FileMember::Size;
  return FileMember::Skip;
}

// Reads the document in one pass over the parser's events. Where a value lands depends on the place:
// the top level, a member of the document, the file list, a member of one file entry, or a value being
// skipped (an unknown member, with everything nested in it).
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(unsigned wanted) : wanted_(wanted) {}

  // Filled in as events arrive, so after a refusal it holds a partial document; decodeManifest
  // hands it on only when the whole parse has succeeded.
  ClientManifest manifest;
  std::string error;

  bool null() override {
    if (skipping()) return skipped();
    switch (place_) {
      case Place::Top: return done();
      case Place::Member:
        // A null also drops a list read from an earlier "files". The other members keep what they
        // held: version 5 followed by version null stays 5.
        if (member_ == Member::Files) manifest.Files.reset();
        return memberDone();
      case Place::FileList:  // a null entry is an entry with every member empty
        manifest.Files->emplace_back();
        return true;
      case Place::FileMember: return fileMemberDone();
      case Place::Document:
      case Place::FileEntry:
      case Place::Done: return true;  // the parser allows no value here
    }
    return true;
  }
  bool boolean(bool) override { return scalar("логическое значение"); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports non-negative integers as unsigned and negative ones as signed.
    // 9223372036854775807 still fits; one more would turn negative in the cast below.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (skipping() || !wantsInteger()) return scalar("число");
      return refuse(fmt::format("число {} не помещается в 64 бита", value));
    }
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Besides 1.0 and 1e3, an integer too big even for 64 unsigned bits arrives here as a float;
    // text is its original spelling, which the message shows.
    if (skipping() || !wantsInteger()) return scalar("число");
    return refuse(fmt::format("ожидается целое число, получено {}", text));
  }
  bool string(string_t& value) override {
    if (skipping()) return skipped();
    if (place_ == Place::Member) {
      switch (member_) {
        case Member::Signature: manifest.Signature = value; return memberDone();
        case Member::ArchiveURL: manifest.ArchiveURL = value; return memberDone();
        case Member::ArchiveSHA256: manifest.ArchiveSHA256 = value; return memberDone();
        default: break;
      }
    } else if (place_ == Place::FileMember) {
      if (fileMember_ == FileMember::Path) {
        manifest.Files->back().Path = value;
        return fileMemberDone();
      }
      if (fileMember_ == FileMember::SHA256) {
        manifest.Files->back().SHA256 = value;
        return fileMemberDone();
      }
    }
    // Reached by unknown members and by a string where another type is wanted, such as
    // "version":"3"; scalar tells the two apart.
    return scalar("строка");
  }
  bool binary(binary_t&) override { return scalar("двоичные данные"); }

  bool start_object(std::size_t) override {
    if (skipping()) return nest();
    switch (place_) {
      case Place::Top: place_ = Place::Document; return true;
      case Place::FileList:
        // The entry is appended as its object opens, so back() is the open entry until the object
        // closes, and an empty object still counts as an entry.
        manifest.Files->emplace_back();
        place_ = Place::FileEntry;
        return true;
      case Place::Member:
        if (member_ == Member::Skip) return nest();
        return refuse(fmt::format("поле {}: неожиданный объект", key_));
      case Place::FileMember:
        if (fileMember_ == FileMember::Skip) return nest();
        return refuse(fmt::format("поле {}: неожиданный объект", key_));
      case Place::Document:
      case Place::FileEntry:
      case Place::Done: return true;  // the parser allows no value here
    }
    return true;
  }
  bool key(string_t& name) override {
    // Keys inside a skipped value must not touch member_ or place_, which still describe the
    // member being skipped and are needed when it ends.
    if (skipping()) return true;
    key_ = name;
    if (place_ == Place::Document) {
      member_ = rootMember(name, wanted_);
      place_ = Place::Member;
    } else if (place_ == Place::FileEntry) {
      fileMember_ = fileMember(name);
      place_ = Place::FileMember;
    }
    return true;
  }
  bool end_object() override {
    if (skipping()) return unnest();
    if (place_ == Place::Document) return done();
    if (place_ == Place::FileEntry) place_ = Place::FileList;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) return nest();
    if (place_ == Place::Member && member_ == Member::Files) {
      manifest.Files.emplace();  // a repeated "files" replaces the earlier list
      place_ = Place::FileList;
      return true;
    }
    if ((place_ == Place::Member && member_ == Member::Skip) ||
        (place_ == Place::FileMember && fileMember_ == FileMember::Skip))
      return nest();
    return scalar("список");
  }
  bool end_array() override {
    if (skipping()) return unnest();
    if (place_ == Place::FileList) return memberDone();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = fmt::format("неверный JSON: {}", e.what());
    return false;
  }

 private:
  enum class Place { Top, Document, Member, FileList, FileEntry, FileMember, Done };

  bool skipping() const { return skipDepth_ > 0; }
  bool nest() {
    ++skipDepth_;
    return true;
  }
  bool unnest() {
    // For an unknown "x":{"a":[1]} the depth goes 1 at the brace, 2 at the bracket, back to 1,
    // then 0 at the closing brace, where the member itself is finished.
    if (--skipDepth_ == 0) return skipped();
    return true;
  }
  // An unknown value has been passed over completely.
  bool skipped() {
    if (skipDepth_ > 0) return true;
    if (place_ == Place::Member) return memberDone();
    if (place_ == Place::FileMember) return fileMemberDone();
    return true;
  }
  bool memberDone() {
    place_ = Place::Document;
    return true;
  }
  bool fileMemberDone() {
    place_ = Place::FileEntry;
    return true;
  }
  bool done() {
    place_ = Place::Done;
    return true;
  }
  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }

  // Asked before a number is refused for its form or range, so 1.5 in an unknown member passes,
  // and in a text member it gives the wrong-type message instead.
  bool wantsInteger() const {
    if (place_ == Place::Member)
      return member_ == Member::Version || member_ == Member::TotalFiles || member_ == Member::ArchiveSize;
    return place_ == Place::FileMember && fileMember_ == FileMember::Size;
  }

  bool integer(std::int64_t value) {
    if (skipping()) return skipped();
    if (place_ == Place::Member) {
      switch (member_) {
        case Member::Version: manifest.Version = value; return memberDone();
        case Member::TotalFiles: manifest.TotalFiles = value; return memberDone();
        case Member::ArchiveSize: manifest.ArchiveSize = value; return memberDone();
        default: break;
      }
    } else if (place_ == Place::FileMember && fileMember_ == FileMember::Size) {
      manifest.Files->back().Size = value;
      return fileMemberDone();
    }
    return scalar("число");
  }

  // A value that is not what the place takes: fine for an unknown member, an error elsewhere.
  bool scalar(const char* what) {
    if (skipping()) return skipped();
    if ((place_ == Place::Member && member_ == Member::Skip) ||
        (place_ == Place::FileMember && fileMember_ == FileMember::Skip))
      return skipped();
    if (place_ == Place::Top) return refuse(fmt::format("манифест должен быть объектом, получено: {}", what));
    if (place_ == Place::FileList) return refuse(fmt::format("описание файла должно быть объектом, получено: {}", what));
    return refuse(fmt::format("поле {}: неожиданное значение ({})", key_, what));
  }

  unsigned wanted_;
  Place place_ = Place::Top;
  Member member_ = Member::Skip;
  FileMember fileMember_ = FileMember::Skip;
  // Spelled as in the document, for use in messages; keys inside skipped containers don't change
  // it.
  std::string key_;
  // Counts the open containers of the value being skipped; it stays 0 when that value is a plain
  // scalar.
  int skipDepth_ = 0;
};

}  // namespace

Result<ClientManifest> decodeManifest(std::string_view text, unsigned members) {
  std::string clean = replaceUnpairedSurrogates(sanitizeUtf8(text));
  ManifestReader reader(members);
  // The last argument asks for strict parsing: anything but whitespace after the document fails,
  // even though the reader has already reached Done.
  bool ok = Json::sax_parse(clean, &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(reader.error.empty() ? std::string("неверный JSON манифеста") : reader.error);
  return std::move(reader.manifest);
}

}  // namespace varnok
