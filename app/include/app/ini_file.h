// ini_file.h: the program's INI file.
//
// A plain-text INI file of sections ("[General]") and "Key=Value" lines. Section and key names
// compare without regard to case (ASCII letters). Every read looks at the file as it is now;
// every write goes to the file at once, through a temporary file in the same folder that is
// renamed into place, and keeps every other line of the file (comments, other keys, other
// sections) as it was. A missing file reads as empty and comes into being with the first write.
// Write failures throw IniError, whose message names the INI file. A write is refused (IniError)
// when the file is read-only (no owner write permission, or not writable by this process), when
// it exists but cannot be read (its other lines would be lost), and when a section, key or value
// holds a line break (the text could otherwise add lines of its own). The file keeps its
// permissions and the line-end style it has (CR LF or LF, read both ways); a new file gets LF.
// Lines beginning with ";" or "#" are comments; of two sections or keys of the same name the
// first counts. A file that is not a regular file, cannot be read or is larger than 16 MiB reads
// as empty, and a write to it throws.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace pondrel {

class IniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class IniFile {
  public:
    explicit IniFile(std::string path);

    const std::string& FileName() const { return path_; }

    // The value of Key in Section (blanks around the value removed), or nullopt when the file,
    // the section or the key is absent. A value is read up to 2047 characters.
    std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;

    // A whole number: decimal, or hexadecimal after "$", "0x" or "0X"; non-zero is true. A value
    // that is absent or not a number gives the fallback.
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

    // Sets Key in Section (adding the section and the key where they are missing).
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Writes "1" or "0".
    void WriteBool(const std::string& section, const std::string& key, bool value);

  private:
    std::string path_;
};

// The INI file that belongs to a program file: its extension replaced by ".ini" (added when it
// has none).
std::string IniFileNameFor(const std::string& program_file);

}  // namespace pondrel
