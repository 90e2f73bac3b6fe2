// Test helpers: LH5 bit streams written field by field, and the worked examples of the format.
//
// BitWriter puts each field of a hand-built stream under a name, most significant bit first, as
// the coder writes and the decoder reads them, so that every literal bit string in a test says
// what it is, a test can name the field where a fault must be reported (ByteOf), and a failure
// can print the stream's layout. docs/block-format.md describes the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pondrel::testing {

class BitWriter {
  public:
    // Appends the low `width` bits of `value` (width 0..32) as the field `name`.
    BitWriter& Put(std::uint32_t value, int width, std::string name) {
        fields_.push_back({bits_, width, value, std::move(name)});
        for (int i = width - 1; i >= 0; --i) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
        return *this;
    }

    // The bytes so far; the last one is filled up with zero bits, as the coder ends its data.
    std::vector<std::uint8_t> Finish() const { return bytes_; }

    // The index, in Finish(), of the byte holding the last bit of the last field called `name`.
    std::size_t ByteOf(const std::string& name) const {
        for (auto f = fields_.rbegin(); f != fields_.rend(); ++f)
            if (f->name == name) return (f->offset + f->width - 1) / 8;
        throw std::invalid_argument("no field " + name);
    }

    // One line per field: its first bit, width, value and name.
    std::string Layout() const {
        std::string out;
        for (const Field& f : fields_)
            out += "bit " + std::to_string(f.offset) + " +" + std::to_string(f.width) + " = " +
                   std::to_string(f.value) + "  " + f.name + "\n";
        return out;
    }

  private:
    struct Field {
        std::size_t offset;
        int width;
        std::uint32_t value;
        std::string name;
    };
    std::vector<Field> fields_;
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// A small source and the LH5 data (the bits behind the 21-byte header) that the coder writes for
// it, field by field.
struct WorkedExample {
    const char* name;
    std::vector<std::uint8_t> source;
    BitWriter data;
};

inline std::vector<WorkedExample> WorkedExamples() {
    std::vector<WorkedExample> examples;
    {
        // One literal: every code in its single-symbol form, so the token costs no bits.
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(0, 5, "length code: its symbol (not used)");
        w.Put(0, 9, "symbol lengths: count 0, the single-symbol form");
        w.Put(0x41, 9, "symbol lengths: its symbol, 'A'");
        w.Put(0, 4, "distance classes: count 0, the single-symbol form");
        w.Put(0, 4, "distance classes: its class (not used)");
        examples.push_back({"one byte", {0x41}, w});
    }
    {
        BitWriter w;
        w.Put(3, 16, "token count");
        // Length code: symbol 4 (length 2) = 0, symbol 2 (a run of 20+ zeros) = 10, symbol 3
        // (length 1) = 11.
        w.Put(5, 5, "length code: 5 lengths");
        w.Put(0, 3, "length code: symbol 0, not used");
        w.Put(0, 3, "length code: symbol 1, not used");
        w.Put(2, 3, "length code: symbol 2, 2 bits");
        w.Put(0, 2, "length code: no zero lengths after symbol 2");
        w.Put(2, 3, "length code: symbol 3, 2 bits");
        w.Put(1, 3, "length code: symbol 4, 1 bit");
        // Symbol code: 'b' = 0, 'a' = 10, 'c' = 11.
        w.Put(100, 9, "symbol lengths: 100 lengths");
        w.Put(0b10, 2, "symbol lengths: 0..96 a run of zeros (length-code symbol 2)");
        w.Put(97 - 20, 9, "symbol lengths: the run's length - 20");
        w.Put(0b0, 1, "symbol lengths: 'a' 2 (length-code symbol 4)");
        w.Put(0b11, 2, "symbol lengths: 'b' 1 (length-code symbol 3)");
        w.Put(0b0, 1, "symbol lengths: 'c' 2 (length-code symbol 4)");
        w.Put(0, 4, "distance classes: count 0, the single-symbol form");
        w.Put(0, 4, "distance classes: its class (not used)");
        w.Put(0b10, 2, "token 'a'");
        w.Put(0b0, 1, "token 'b'");
        w.Put(0b11, 2, "token 'c'");
        examples.push_back({"abc", {'a', 'b', 'c'}, w});
    }
    {
        BitWriter w;
        w.Put(2, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(3, 5, "length code: its symbol, 3 (every length is 1)");
        w.Put(2, 9, "symbol lengths: 2 lengths (1 and 1, no bits each)");
        w.Put(0, 4, "distance classes: count 0, the single-symbol form");
        w.Put(0, 4, "distance classes: its class (not used)");
        w.Put(0, 1, "token 0x00");
        w.Put(1, 1, "token 0x01");
        examples.push_back({"00 01", {0x00, 0x01}, w});
    }
    {
        BitWriter w;
        w.Put(2, 16, "token count");
        // Length code: symbol 2 (a run of 20+ zeros) = 0, symbol 3 (length 1) = 1.
        w.Put(4, 5, "length code: 4 lengths");
        w.Put(0, 3, "length code: symbol 0, not used");
        w.Put(0, 3, "length code: symbol 1, not used");
        w.Put(1, 3, "length code: symbol 2, 1 bit");
        w.Put(0, 2, "length code: no zero lengths after symbol 2");
        w.Put(1, 3, "length code: symbol 3, 1 bit");
        // Symbol code: 'a' = 0, symbol 316 (a match of 316 - 253 = 63) = 1.
        w.Put(317, 9, "symbol lengths: 317 lengths");
        w.Put(0, 1, "symbol lengths: 0..96 a run of zeros (length-code symbol 2)");
        w.Put(97 - 20, 9, "symbol lengths: the run's length - 20");
        w.Put(1, 1, "symbol lengths: 'a' 1 (length-code symbol 3)");
        w.Put(0, 1, "symbol lengths: 98..315 a run of zeros (length-code symbol 2)");
        w.Put(218 - 20, 9, "symbol lengths: the run's length - 20");
        w.Put(1, 1, "symbol lengths: 316 1 (length-code symbol 3)");
        w.Put(0, 4, "distance classes: count 0, the single-symbol form");
        w.Put(0, 4, "distance classes: its class, 0 (distance 1, no extra bits)");
        w.Put(0, 1, "token 'a'");
        w.Put(1, 1, "token: a match of 63 at distance 1");
        examples.push_back({"64 a", std::vector<std::uint8_t>(64, 'a'), w});
    }
    return examples;
}

// The data of the worked example called `name`.
inline std::vector<std::uint8_t> ExampleData(const std::string& name) {
    for (const WorkedExample& e : WorkedExamples())
        if (name == e.name) return e.data.Finish();
    throw std::invalid_argument("no worked example " + name);
}

}  // namespace pondrel::testing
