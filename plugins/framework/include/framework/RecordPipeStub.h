// The pipe stub of a plug-in that talks to its add-in in fixed-size records: it owns the server
// pipe, fires the plug-in's handler with every message of exactly the record's size (others are
// dropped) and writes records. When the add-in leaves (or is dropped) while the pipe runs, the
// stub listens again, so that a reloaded add-in gets the softphone's call control back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "foundation/Log.h"
#include "framework/ObservableBase.h"
#include "framework/ServerPipe.h"

namespace Velmora {

template <typename T, typename Record>
class RecordPipeStub : public ::detail::ObservableBase<T, T*> {
 public:
  static_assert(std::is_trivially_copyable<Record>::value, "records cross the pipe byte for byte");
  using Handler = void (T::*)(const Record&);

  // `wireSize` is the record's size on the pipe (at most sizeof(Record)); `traceClass` names the
  // stub in its trace lines ("CSwyxStub" gives "CSwyxStub::DecodeAndFire").
  RecordPipeStub(std::u16string pipeName, std::size_t wireSize, Handler handler, const std::string& traceClass,
                 PipeTimings timings)
      : m_wireSize(wireSize),
        m_handler(handler),
        m_traceDecode(traceClass + "::DecodeAndFire"),
        m_pipe(std::move(pipeName), [this](const std::uint8_t* bytes, int size) { return DecodeAndFire(bytes, size); },
               [] {}, timings) {
    m_pipe.OnClientLeft([this] { m_pipe.RestartConnect(); });
  }

  // 0 after firing the handler for a message of the record's size; 1, changing nothing, for any
  // other size.
  int DecodeAndFire(const std::uint8_t* bytes, int size) {
    FunctionTracer trace(m_traceDecode.c_str());
    if (bytes == nullptr || size < 0 || static_cast<std::size_t>(size) != m_wireSize) return 1;
    Record record{};
    std::memcpy(&record, bytes, m_wireSize);
    this->fire(m_handler, record);
    return 0;
  }

  // Writes the record's first wireSize bytes as one message.
  void Write(const Record& record) { m_pipe.Send(&record, static_cast<int>(m_wireSize)); }

  CServerPipe& Pipe() { return m_pipe; }
  std::size_t WireSize() const { return m_wireSize; }

 private:
  std::size_t m_wireSize;
  Handler m_handler;
  std::string m_traceDecode;
  CServerPipe m_pipe;
};

}  // namespace Velmora
