// The PPMd (variant H) text model of the RAR 2.9 method, with its range decoder and memory
// allocator. Pointers of the model are offsets into one heap, so a hostile stream can only
// reach the heap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace launcher_lib::archive::formats {

class PpmdH {
 public:
  PpmdH();
  ~PpmdH();
  PpmdH(const PpmdH&) = delete;
  PpmdH& operator=(const PpmdH&) = delete;

  // Reads a PPM block header (the byte with the PPM flag first) and starts the range decoder;
  // `esc_char` may change. False when the parameters cannot be used.
  bool init(const std::function<int()>& next_byte, int& esc_char, std::uint32_t max_memory_mb);
  // The next byte, or -1 when the data cannot be decoded.
  int decode();

 private:
  struct Model;
  std::unique_ptr<Model> m_;
};

}  // namespace launcher_lib::archive::formats
