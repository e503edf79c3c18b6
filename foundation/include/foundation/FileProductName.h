// The product name a program carries, beside its version note (Paths.h): an ELF note of owner
// "Velmora", type 2, the name in UTF-8 with its terminating null. The update service compares it
// with the suite's product name before it starts an installer program.
#pragma once

#include <cstdint>
#include <string>

namespace Velmora {

// `name` = the product name from the file's product-name note; false (and "") when the file has
// none. Only ELF files of this machine's kind can carry the note.
bool GetFileProductName(std::string& name, const char* file);

}  // namespace Velmora

// Stamps the product name that GetFileProductName reports into the program whose source holds
// this line (a string literal; once per binary, at namespace scope).
#define VLM_FILE_PRODUCT_NAME(text)                                                             \
  [[gnu::used, gnu::section(".note.velmora.product"), gnu::aligned(4)]] static const struct {  \
    std::uint32_t nameSize, descriptionSize, type;                                              \
    char name[8];                                                                               \
    char productName[(sizeof(text) + 3) / 4 * 4];                                               \
  } vlm_file_product_name_note_ = {8, sizeof(text), 2, {'V', 'e', 'l', 'm', 'o', 'r', 'a', '\0'}, text}
