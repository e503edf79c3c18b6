// The report's wide text and the bytes of its files. Text that came from a file is carried
// losslessly: a line that is not valid UTF-8 keeps each of its non-ASCII bytes as one unit
// U+DC80..U+DCFF (a lone low surrogate, which valid text never holds), and writing turns each
// such unit back into its byte. Everything else is written as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace Velmora {

std::u16string BytesToReportText(std::string_view bytes);
// The UTF-8 bytes of `text`, every line feed written as carriage return and line feed.
std::string ReportTextToFileBytes(std::u16string_view text);

}  // namespace Velmora
