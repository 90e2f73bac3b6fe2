#include "builder/setup_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "builder/listing.h"
#include "builder/pe_file.h"
#include "compress/block_format.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pondrel {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kRecordWindow = 4 * 1024;  // the first read after a skipped block

// Reads the fields of the data part [begin, end) of a setup file through a small buffer. Every
// read is bounded by `end`; running into it is a fault.
class FieldReader final : public RecordFields {
  public:
    FieldReader(Stream& file, std::int64_t begin, std::int64_t end)
        : file_(file), offset_(begin), end_(end), buffer_(kBufferSize) {}

    std::int64_t Offset() const override { return offset_; }
    std::int64_t End() const { return end_; }
    bool AtEnd() const { return offset_ >= end_; }

    [[noreturn]] void Fault(const std::string& fault, std::int64_t offset) const override {
        throw ESetupFile(file_.Name(), fault, offset);
    }

    // The bytes up to the next '|', which is consumed.
    std::string Text(const char* what) override {
        const std::int64_t start = offset_;
        std::string text;
        for (;;) {
            if (!Fill()) Fault(std::string(what) + " runs past the end of the data", start);
            const char* begin = reinterpret_cast<const char*>(buffer_.data() + pos_);
            const std::size_t left = len_ - pos_;
            const void* found = std::memchr(begin, kFieldEnd, left);
            const std::size_t n =
                found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - begin)
                                 : left;
            text.append(begin, n);
            Consume(n);
            if (text.size() > kMaxTextField)
                Fault(std::string(what) + " is longer than " + std::to_string(kMaxTextField) +
                          " bytes",
                      start);
            if (found != nullptr) {
                Consume(1);
                return text;
            }
        }
    }

    std::uint8_t Byte(const char* what) override {
        if (!Fill()) Fault(std::string(what) + " runs past the end of the data", offset_);
        const std::uint8_t b = buffer_[pos_];
        Consume(1);
        return b;
    }

    std::int32_t Int32(const char* what) {
        const std::int64_t start = offset_;
        std::uint8_t bytes[4];
        for (auto& b : bytes) {
            if (!Fill()) Fault(std::string(what) + " runs past the end of the data", start);
            b = buffer_[pos_];
            Consume(1);
        }
        return LoadInt32(bytes);
    }

    // Reads n bytes (n <= the buffer) that are known to lie before `end` into `out`.
    void Bytes(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (!Fill()) Fault("the file ends early", offset_);
            const std::size_t take = std::min(n, len_ - pos_);
            std::copy_n(buffer_.data() + pos_, take, out);
            Consume(take);
            out += take;
            n -= take;
        }
    }

    // Skips n bytes that are known to lie before `end`.
    void Skip(std::int64_t n) {
        const std::int64_t buffered = static_cast<std::int64_t>(len_ - pos_);
        if (n <= buffered) {
            Consume(static_cast<std::size_t>(n));
        } else {
            FlushHash();
            offset_ += n;
            pos_ = len_ = hashed_ = 0;
            // The next record is usually a few dozen bytes: read a small window first, so that
            // walking the records of a large setup file does not read most of its blocks.
            next_read_ = kRecordWindow;
        }
    }

    // From now on, the consumed bytes go to `hash` as well, while hashing is on. They are handed
    // over in runs (before the buffer is refilled, and when hashing stops), not field by field;
    // Hashing(false) hands over all that was consumed before it.
    void HashInto(Sha256& hash) {
        hash_ = &hash;
        hashed_ = pos_;
    }
    void Hashing(bool on) {
        FlushHash();
        hashing_ = on;
    }

  private:
    void Consume(std::size_t n) {
        pos_ += n;
        offset_ += static_cast<std::int64_t>(n);
    }

    // Hashes the bytes consumed since the last run; from here on the next run begins.
    void FlushHash() {
        if (hash_ != nullptr && hashing_ && pos_ > hashed_)
            hash_->Update(buffer_.data() + hashed_, pos_ - hashed_);
        hashed_ = pos_;
    }

    // Makes sure at least one byte before `end` is buffered; false at `end`.
    bool Fill() {
        if (pos_ < len_) return true;
        if (offset_ >= end_) return false;
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(end_ - offset_, static_cast<std::int64_t>(next_read_)));
        next_read_ = buffer_.size();
        FlushHash();
        file_.Seek(offset_);
        const std::size_t got = ReadFully(file_, buffer_.data(), want);
        if (got < want) Fault("the file ends early", offset_ + static_cast<std::int64_t>(got));
        pos_ = hashed_ = 0;
        len_ = got;
        return true;
    }

    Stream& file_;
    std::int64_t offset_;
    std::int64_t end_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t next_read_ = kBufferSize;  // how much the next Fill reads
    std::size_t hashed_ = 0;               // the buffered bytes before it are hashed (or skipped)
    Sha256* hash_ = nullptr;
    bool hashing_ = true;
};

SetupFileEntry ReadEntry(FieldReader& in) {
    SetupFileEntry entry;
    entry.RecordOffset = in.Offset();
    static_cast<SetupRecord&>(entry) = DecodeRecord(in);
    const std::int64_t length_at = in.Offset();
    const std::int32_t length = in.Int32("the block length");
    entry.BlockOffset = in.Offset();
    in.Hashing(false);  // the block's bytes have digests of their own
    if (length < 0) in.Fault("negative block length", length_at);
    if (length > in.End() - entry.BlockOffset)
        in.Fault("block length " + std::to_string(length) + " runs past the end of the data",
                 length_at);
    const std::size_t head_len = std::min<std::size_t>(static_cast<std::size_t>(length),
                                                       static_cast<std::size_t>(kBlockHeaderSize));
    std::uint8_t head[kBlockHeaderSize];
    in.Bytes(head, head_len);
    try {
        entry.Block = InspectBlock(head, head_len, length);
    } catch (const EBadBlock& e) {
        in.Fault(e.Fault(), entry.BlockOffset + e.Offset());
    }
    in.Skip(length - static_cast<std::int64_t>(head_len));
    in.Hashing(true);
    return entry;
}

// Discards what is written; the decoder's output when only the check matters.
class NullStream final : public Stream {
  public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void*, std::size_t n) override { size_ += static_cast<std::int64_t>(n); }
    void Seek(std::int64_t pos) override { pos_ = pos; }
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override { return size_; }

  private:
    std::int64_t pos_ = 0;
    std::int64_t size_ = 0;
};

// Reads `n` bytes at `at`, which the caller knows to lie inside the file.
void ReadExactly(Stream& file, std::int64_t at, void* buf, std::size_t n) {
    file.Seek(at);
    const std::size_t got = ReadFully(file, buf, n);
    if (got < n)
        throw ESetupFile(file.Name(), "the file ends early", at + static_cast<std::int64_t>(got));
}

// The digest table before the data start, when there is one: its shape is checked here, its
// entry count and digests once the entries are known.
struct DigestTable {
    std::int64_t offset = 0;
    std::int32_t count = 0;
    std::int32_t slots = 0;
    Sha256Digest records{};
};

std::optional<DigestTable> FindDigestTable(Stream& file, std::int64_t data_start) {
    if (data_start < kDigestFooterSize) return std::nullopt;
    const std::int64_t footer_at = data_start - kDigestFooterSize;
    std::uint8_t footer[kDigestFooterSize];
    ReadExactly(file, footer_at, footer, sizeof footer);
    std::int32_t version = 0;
    std::int32_t length = 0;
    // A table of another version is one this reader cannot use: the file reads as one without.
    if (!DecodeDigestFooter(footer, version, length) || version != kDigestVersion)
        return std::nullopt;
    if (length < kDigestTableHead || (length - kDigestTableHead) % kDigestSlotSize != 0 ||
        length > footer_at)
        throw ESetupFile(file.Name(), "bad digest table length " + std::to_string(length),
                         footer_at + kDigestFooterSize - 4);
    DigestTable table;
    table.offset = footer_at - length;
    table.slots = (length - kDigestTableHead) / kDigestSlotSize;
    std::uint8_t head[kDigestTableHead];
    ReadExactly(file, table.offset, head, sizeof head);
    table.count = LoadInt32(head);
    if (table.count < 0 || table.count > table.slots)
        throw ESetupFile(file.Name(),
                         "the digest table names " + std::to_string(table.count) + " entries for " +
                             std::to_string(table.slots) + " slots",
                         table.offset);
    std::copy(head + 4, head + kDigestTableHead, table.records.begin());
    return table;
}

// Gives every entry its digest from the table, in pieces of a bounded size.
void ReadBlockDigests(Stream& file, const DigestTable& table,
                      std::vector<SetupFileEntry>& entries) {
    constexpr std::size_t kPerRead = 2048;
    std::vector<std::uint8_t> buffer(kPerRead * kDigestSlotSize);
    for (std::size_t first = 0; first < entries.size(); first += kPerRead) {
        const std::size_t n = std::min(kPerRead, entries.size() - first);
        ReadExactly(
            file,
            table.offset + kDigestTableHead + static_cast<std::int64_t>(first) * kDigestSlotSize,
            buffer.data(), n * kDigestSlotSize);
        for (std::size_t i = 0; i < n; ++i) {
            Sha256Digest digest;
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i * kDigestSlotSize),
                        kDigestSlotSize, digest.begin());
            entries[first + i].Digest = digest;
        }
    }
}

}  // namespace

SetupFileContents ReadSetupFile(Stream& file) {
    SetupFileContents contents;
    contents.FileSize = file.Size();
    contents.DataEnd = SetupDataEnd(file);
    const std::int64_t size = contents.DataEnd;
    if (size < kTrailerSize + 1)
        throw ESetupFile(file.Name(),
                         "too short for a setup file (" + std::to_string(size) + " bytes)", 0,
                         ErrorKind::NoSetupData);
    std::uint8_t trailer[kTrailerSize];
    file.Seek(size - kTrailerSize);
    const std::size_t got = ReadFully(file, trailer, sizeof trailer);
    if (got < sizeof trailer)
        throw ESetupFile(file.Name(), "the file ends early",
                         size - kTrailerSize + static_cast<std::int64_t>(got));
    std::int32_t header_size = 0;
    if (!DecodeTrailer(trailer, header_size))
        throw ESetupFile(file.Name(), "bad trailer", size - kTrailerSize, ErrorKind::NoSetupData);
    // The data holds at least the separator after the question.
    if (header_size < 0 || header_size > size - kTrailerSize - 1)
        throw ESetupFile(file.Name(),
                         "installer size " + std::to_string(header_size) + " lies beyond the file",
                         size - kTrailerSize + 1);
    contents.HeaderSize = header_size;
    contents.DigestTableOffset = header_size;
    const std::optional<DigestTable> table = FindDigestTable(file, header_size);

    // The entries take their room once: growing into it instead would hold up to three times
    // their size at the moment the room doubles, and a file of records with empty names declares
    // 1 entry in every 13 bytes. A digest table names the count (in 32 bytes of its own per
    // entry, and the data bounds it too): one pass keeps at most that many and only counts the
    // records beyond them, which refuse the file. Without a table, or with a count above
    // kCountedByTable (whose room, taken before a record is read, would be a great deal of address
    // space for a damaged file), a first pass counts them. The pass that keeps the records also
    // takes their digest.
    constexpr std::int64_t kCountedByTable = std::int64_t{1} << 20;
    const std::int64_t records_end = size - kTrailerSize;
    const bool one_pass = table && table->count <= kCountedByTable;
    std::size_t count = 0;
    if (one_pass) {
        const std::int64_t most = (records_end - header_size) / kMinRecord;
        count = static_cast<std::size_t>(std::min<std::int64_t>(table->count, most));
    }
    Sha256 records;
    std::size_t beyond = 0;  // the records after the first `count` (in one pass)
    const int passes = one_pass ? 1 : 2;
    for (int pass = 0; pass < passes; ++pass) {
        const bool keep = pass == passes - 1;
        FieldReader in(file, header_size, records_end);
        if (table && keep) in.HashInto(records);
        contents.Question = in.Text("the question");
        if (keep) contents.Entries.reserve(count);
        while (!in.AtEnd()) {
            if (in.End() - in.Offset() < kMinRecord)
                in.Fault("an entry record runs past the end of the data", in.Offset());
            SetupFileEntry entry = ReadEntry(in);
            if (!keep)
                ++count;
            else if (contents.Entries.size() < count)
                contents.Entries.push_back(std::move(entry));
            else
                ++beyond;
        }
        in.Hashing(false);
    }
    if (!table) return contents;

    const std::size_t held = contents.Entries.size() + beyond;
    if (static_cast<std::size_t>(table->count) != held)
        throw ESetupFile(file.Name(),
                         "the digest table names " + std::to_string(table->count) +
                             " entries, the data holds " + std::to_string(held),
                         table->offset);
    if (records.Finish() != table->records)
        throw ESetupFile(file.Name(), "digest mismatch in the question and records", header_size);
    ReadBlockDigests(file, *table, contents.Entries);
    contents.HasDigests = true;
    contents.DigestTableOffset = table->offset;
    contents.DigestSlots = table->slots;
    contents.RecordDigest = table->records;
    return contents;
}

void ExtractEntry(Stream& file, const SetupFileEntry& entry, Stream& dest,
                  const ExpandProgress& progress) {
    file.Seek(entry.BlockOffset);
    try {
        ExpandBlock(dest, file, entry.Block.length, progress);
    } catch (const EBadBlock& e) {
        throw ESetupFile(file.Name(),
                         e.Fault() + " in the block of \"" + ShownName(entry.OutputName) + "\"",
                         entry.BlockOffset + e.Offset());
    }
}

void VerifyEntry(Stream& file, const SetupFileEntry& entry) {
    NullStream sink;
    ExtractEntry(file, entry, sink);
}

namespace {

// VerifyDigest with the caller's buffer and hash, so that checking many small blocks costs no
// more than reading and hashing them.
void CheckDigest(Stream& file, const SetupFileEntry& entry, std::vector<std::uint8_t>& buffer,
                 Sha256& sha) {
    if (!entry.Digest) return;
    const auto need = static_cast<std::size_t>(
        std::min<std::int64_t>(entry.Block.length, static_cast<std::int64_t>(kBufferSize)));
    if (buffer.size() < need) buffer.resize(need);
    file.Seek(entry.BlockOffset);
    for (std::int64_t left = entry.Block.length; left > 0;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        const std::size_t got = ReadFully(file, buffer.data(), want);
        if (got < want)
            throw ESetupFile(
                file.Name(), "the file ends early",
                entry.BlockOffset + entry.Block.length - left + static_cast<std::int64_t>(got));
        sha.Update(buffer.data(), got);
        left -= static_cast<std::int64_t>(got);
    }
    if (sha.Finish() != *entry.Digest)
        throw ESetupFile(
            file.Name(),
            "digest mismatch in the block of \"" + PrintableText(entry.OutputName) + "\"",
            entry.BlockOffset);
}

}  // namespace

void VerifyDigest(Stream& file, const SetupFileEntry& entry) {
    VerifyDigests(file, std::span<const SetupFileEntry>(&entry, 1));
}

void VerifyDigests(Stream& file, std::span<const SetupFileEntry> entries) {
    std::vector<std::uint8_t> buffer;
    Sha256 sha;
    for (const SetupFileEntry& entry : entries) CheckDigest(file, entry, buffer, sha);
}

namespace {

// Passes the bytes on to a file and keeps the first few: an ELF or "#!" head makes a program.
class HeadWatch final : public Stream {
  public:
    explicit HeadWatch(Stream& to) : to_(to) {}
    std::size_t Read(void* buf, std::size_t n) override { return to_.Read(buf, n); }
    void Write(const void* buf, std::size_t n) override {
        const std::int64_t at = to_.Position();
        if (at == static_cast<std::int64_t>(got_) && got_ < sizeof head_) {
            const std::size_t take = std::min(n, sizeof head_ - got_);
            std::memcpy(head_ + got_, buf, take);
            got_ += take;
        }
        to_.Write(buf, n);
    }
    void Seek(std::int64_t pos) override { to_.Seek(pos); }
    std::int64_t Position() const override { return to_.Position(); }
    std::int64_t Size() const override { return to_.Size(); }
    std::string Name() const override { return to_.Name(); }

    bool LooksLikeProgram() const {
        return (got_ >= 4 && head_[0] == 0x7F && head_[1] == 'E' && head_[2] == 'L' &&
                head_[3] == 'F') ||
               (got_ >= 2 && head_[0] == '#' && head_[1] == '!');
    }

  private:
    Stream& to_;
    std::uint8_t head_[4] = {};
    std::size_t got_ = 0;
};

// Adds execute permission wherever the file may be read, as the umask let a new file be.
// Windows has no execute permission: a program is told by its name there.
void MakeExecutable([[maybe_unused]] const std::string& name) {
#ifndef _WIN32
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return;
    mode_t exec = 0;
    if ((st.st_mode & S_IRUSR) != 0) exec |= S_IXUSR;
    if ((st.st_mode & S_IRGRP) != 0) exec |= S_IXGRP;
    if ((st.st_mode & S_IROTH) != 0) exec |= S_IXOTH;
    ::chmod(name.c_str(), (st.st_mode & 07777) | exec);
#endif
}

}  // namespace

std::unique_ptr<OutputFile> CreateTemporary(const SetupFileEntry& entry, const std::string& target,
                                            TemporarySweep& sweep) {
    const bool run = entry.RunOption != TRunOption::RunNone;
    return std::make_unique<OutputFile>(
        target, run ? OutputFile::Kind::Program : OutputFile::Kind::Data, sweep);
}

std::unique_ptr<OutputFile> CreateTemporary(const SetupFileEntry& entry, const std::string& target,
                                            const TemporaryWriter& writer) {
    const bool run = entry.RunOption != TRunOption::RunNone;
    return std::make_unique<OutputFile>(
        target, run ? OutputFile::Kind::Program : OutputFile::Kind::Data, writer);
}

void FillTemporary(Stream& file, const SetupFileEntry& entry, OutputFile& out) {
    HeadWatch watch(out);
    ExtractEntry(file, entry, watch);
    out.Finish();
    if (entry.RunOption != TRunOption::RunNone || watch.LooksLikeProgram())
        MakeExecutable(out.TemporaryPath());
}

std::unique_ptr<OutputFile> ExtractToTemporary(Stream& file, const SetupFileEntry& entry,
                                               const std::string& target, TemporarySweep* sweep) {
    TemporarySweep own;
    auto out = CreateTemporary(entry, target, sweep != nullptr ? *sweep : own);
    FillTemporary(file, entry, *out);
    return out;
}

}  // namespace pondrel
