// messenger-double in a process of its own, its standard input and output held by the test.
#pragma once

#include "DoubleProcess.h"

namespace LyncTesting {

class MessengerDouble : public HostTesting::DoubleProcess {
 public:
  MessengerDouble() : DoubleProcess(VLM_MESSENGER_DOUBLE) {}
};

}  // namespace LyncTesting
