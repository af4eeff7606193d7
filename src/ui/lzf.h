// LZF, the compression of the interface archive's items: literal runs of 1 to 32 bytes and
// back references of 3 to 264 bytes reaching at most 8192 bytes back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vellarena::ui {

// Compresses `data`. Empty input gives empty output.
std::string LzfCompress(std::span<const uint8_t> data);

// Expands `data` to exactly `size` bytes. Nothing when the input is damaged: a run or a
// reference that is cut short, reaches before the start, or would write past `size`, or
// output that ends short of `size`.
std::optional<std::string> LzfExpand(std::span<const uint8_t> data, uint32_t size);

}  // namespace vellarena::ui
