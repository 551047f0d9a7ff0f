// The PPMd (variant H) text model of the RAR 2.9 method and of 7z, with its memory allocator and
// RAR's range decoder (7z brings its own). Pointers of the model are offsets into one heap, so a
// hostile stream can only reach the heap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace launcher_lib::archive::formats {

// The arithmetic decoder under the model. RAR and 7z each have their own; the model asks for the
// same three things of both.
class PpmdRangeDecoder {
 public:
  virtual ~PpmdRangeDecoder() = default;
  // Narrows the range to steps of 1/`total` and answers the step the code lies in.
  virtual std::uint32_t threshold(std::uint32_t total) = 0;
  // Takes the symbol that owns steps [start, start + size) of the last threshold.
  virtual void decode(std::uint32_t start, std::uint32_t size) = 0;
  // A decision whose first outcome has the probability `size0` / 2^14: true for that outcome.
  virtual bool decode_bit(std::uint32_t size0) = 0;
};

class PpmdH {
 public:
  PpmdH();
  ~PpmdH();
  PpmdH(const PpmdH&) = delete;
  PpmdH& operator=(const PpmdH&) = delete;

  // Reads a PPM block header (the byte with the PPM flag first) and starts the range decoder;
  // `esc_char` may change. False when the parameters cannot be used.
  bool init(const std::function<int()>& next_byte, int& esc_char, std::uint32_t max_memory_mb);
  // Starts a fresh model of `order` (2 to 64) in `memory` bytes of heap, decoding through `coder`
  // (kept by reference until the next start or init). False when the parameters cannot be used
  // or the memory cannot be had.
  bool start(PpmdRangeDecoder& coder, int order, std::uint32_t memory);
  // The next byte, or -1 when the data cannot be decoded.
  int decode();

 private:
  struct Model;
  std::unique_ptr<Model> m_;
};

}  // namespace launcher_lib::archive::formats
