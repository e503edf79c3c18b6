// Names of class-template members with their template arguments filled in, for trace lines:
// "detail::ObservableBase<CSwyxTrilloPlugin, CSwyxTrilloPlugin*>::fire" rather than the
// "<T, P>" that the compiler's qualified name holds.
#pragma once

#include "foundation/Log.h"

namespace Velmora {

// From a __PRETTY_FUNCTION__ text. The result is interned and lives as long as the process.
const char* TemplateFunctionName(const char* prettyFunction);

}  // namespace Velmora

// Opens a trace scope ("entry" / "exit") named after the enclosing member of a class template.
#define VLM_TEMPLATE_TRACE_SCOPE()                                                                      \
  static const char* const vlm_template_trace_name_ = ::Velmora::TemplateFunctionName(__PRETTY_FUNCTION__); \
  ::Velmora::FunctionTracer vlm_template_trace_scope_(vlm_template_trace_name_)

// The enclosing member's name with the template arguments, for log lines.
#define VLM_TEMPLATE_FUNC ::Velmora::TemplateFunctionName(__PRETTY_FUNCTION__)
