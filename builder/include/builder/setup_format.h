// setup_format.h: the setup file format, shared by its writer (builder/writer.h) and its reader
// (builder/setup_file.h). docs/setup-file-format.md gives the same layout as a byte table.
//
// A setup file is the installer program followed by its data; the 5-byte trailer at the end of
// the setup data tells a reader where the data begins. The setup data ends at the end of the file,
// or, in a signed file (a PE installer whose security entry is set: builder/pe_file.h), where the
// certificate table begins. Integers are signed 32-bit little-endian; '|' is the byte 0x7C and
// ends every text field.
//
//   installer   the setup header file, byte for byte; H is its size
//   padding     only when the installer is a PE program: 0 to 7 zero bytes that make the whole
//               file a multiple of 8 bytes long
//   digests     the digest table (below), ending just before D; a reader that does not know it
//               never looks at the bytes between H and D
//   question    from D: the question's bytes (none when the script has no QUESTION line), '|'
//   entries     per written entry, one after the other up to the trailer:
//     record      output name '|'
//                 run flag, one byte: '0' none, '1' run now, '2' run at the end
//                 the five shortcut names (desktop, startup, programs, start menu, send to),
//                 each followed by '|'
//                 replace rule: "0" (always replace), or "1" and the HAS prompt (an empty prompt:
//                 never replace), then '|'
//                 block length L
//     block       the L bytes of one block as compress/compress.h writes it (coded or stored)
//   trailer     '|' and D
// No count of entries is stored: the entries end where the trailer begins. No text field holds
// '|' (the script check refuses it), and a reader accepts at most kMaxTextField bytes in one.
//
// The digest table, at T = D - 16 - length:
//   T + 0       entry count N (the entries the data holds)
//   T + 4       SHA-256 of the record bytes: every byte from D up to the trailer that lies in no
//               block (the question and its '|', each record with its block length)
//   T + 36      N SHA-256 digests, one per block in entry order, then zero bytes for the slots of
//               entries that were skipped while writing (the table is sized for the project)
//   D - 16      footer: the 8 bytes kDigestMagic, version (1), length (of the table before the
//               footer: 36 + 32 * slots)
// A setup file without the footer before D has no table (an older file): only the block sums hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "builder/script.h"

namespace pondrel {

inline constexpr char kFieldEnd = '|';  // ends every text field; the trailer's first byte

inline constexpr char kRunFlagNone = '0';
inline constexpr char kRunFlagNow = '1';
inline constexpr char kRunFlagAtEnd = '2';

inline constexpr char kReplaceAlways = '0';  // the whole replace rule field: "0"
inline constexpr char kReplaceRule = '1';    // "1" + the HAS prompt (empty for NEVER)

inline constexpr int kTrailerSize = 5;               // '|' and the data start D
inline constexpr std::size_t kMaxTextField = 65536;  // the longest text field a reader accepts
// The smallest entry record: an empty name, seven '|', the run flag, "0" and the block length.
inline constexpr std::int64_t kMinRecord = 13;

inline constexpr char kDigestMagic[8] = {'P', 'o', 'n', 'd', 'S', 'H', 'A', '2'};
inline constexpr std::int32_t kDigestVersion = 1;
inline constexpr int kDigestFooterSize = 16;  // magic, version, length
inline constexpr int kDigestTableHead = 36;   // entry count, record digest
inline constexpr int kDigestSlotSize = 32;    // one SHA-256

// The five shortcut names of a record, indexed by ShortcutType (an empty name: no shortcut). They
// take one allocation, made only when a name is given: most entries have none, and a reader keeps
// every record of a file that can hold a great many of them.
class ShortcutNameSet {
  public:
    using Names = std::array<std::string, kShortcutTypes>;

    ShortcutNameSet() = default;
    ShortcutNameSet(const Names& names);  // NOLINT: as the script's entries hold them
    ShortcutNameSet(std::initializer_list<std::string> names);
    ShortcutNameSet(const ShortcutNameSet& other) : ShortcutNameSet() { *this = other; }
    ShortcutNameSet& operator=(const ShortcutNameSet& other);
    ShortcutNameSet(ShortcutNameSet&&) noexcept = default;
    ShortcutNameSet& operator=(ShortcutNameSet&&) noexcept = default;

    const std::string& operator[](std::size_t k) const { return All()[k]; }
    void Set(std::size_t k, std::string name);
    const std::string* begin() const { return All().data(); }
    const std::string* end() const { return All().data() + kShortcutTypes; }

    friend bool operator==(const ShortcutNameSet& a, const ShortcutNameSet& b) {
        return a.All() == b.All();
    }

  private:
    const Names& All() const;

    std::unique_ptr<Names> names_;  // null: every name empty
};

// The options of one entry as its record holds them.
struct SetupRecord {
    std::string OutputName;
    TRunOption RunOption = TRunOption::RunNone;
    ShortcutNameSet ShortcutNames;  // indexed by ShortcutType
    bool ReplaceRule = false;       // NEVER or HAS given
    std::string HasPrompt;          // empty for NEVER
};

void AppendInt32(std::string& out, std::int32_t value);
std::int32_t LoadInt32(const std::uint8_t* p);

// The record's bytes up to, not including, its block length (which follows once it is known).
std::string EncodeRecord(const SetupRecord& record);

// Where DecodeRecord takes the fields of a record from: the setup file reader implements it over
// its buffer. Text consumes the bytes up to the next '|' and the '|'; Byte one byte; Offset is
// where the next field begins in the file; Fault raises the reader's error.
class RecordFields {
  public:
    virtual ~RecordFields() = default;
    virtual std::string Text(const char* what) = 0;
    virtual std::uint8_t Byte(const char* what) = 0;
    virtual std::int64_t Offset() const = 0;
    [[noreturn]] virtual void Fault(const std::string& fault, std::int64_t offset) const = 0;
};

// Reads a record up to, not including, its block length; the inverse of EncodeRecord. A run flag
// or replace rule of another shape is a fault ("bad run flag", "bad replace rule") at its offset.
SetupRecord DecodeRecord(RecordFields& in);

// The trailer for data that begins at `data_start`; and the data start a trailer names (false
// when its first byte is not '|').
std::string EncodeTrailer(std::int32_t data_start);
bool DecodeTrailer(const std::uint8_t (&trailer)[kTrailerSize], std::int32_t& data_start);

// The digest table's footer for a table of `length` bytes; and the version and length a footer
// names (false when it does not begin with kDigestMagic: no table).
std::string EncodeDigestFooter(std::int32_t length);
bool DecodeDigestFooter(const std::uint8_t (&footer)[kDigestFooterSize], std::int32_t& version,
                        std::int32_t& length);

}  // namespace pondrel
