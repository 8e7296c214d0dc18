#ifndef TESTS_SUPPORT_MAINSERVICE_H
#define TESTS_SUPPORT_MAINSERVICE_H

// The unit's main service as the tests play it: the reading side of the data
// server's System V message queue (regmap::kQueueKey). Tests that use it run in a
// queue namespace of their own (tests/support/PrivateQueues.h).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Constants.h"

namespace testsupport {

struct QueueMessage {
  long mtype = 0;
  int32_t code = 0;
  int32_t value = 0;
  ssize_t size = -1;      // bytes of text; -1 when no message came
  bool fillZero = false;  // the text after code and value is all zero
  bool operator==(const QueueMessage& o) const { return mtype == o.mtype && code == o.code && value == o.value; }
};

int QueueId();  // the queue's id, -1 when there is none
bool QueueExists();
void DrainQueue();
void RemoveQueue();
// One message if one is there now.
bool TakeMessage(QueueMessage* out);
// The next message, polled until the deadline; size -1 when none came.
QueueMessage NextMessage(Millis deadline = Millis(5000));
// Every message there now, oldest first.
std::vector<QueueMessage> TakeMessages();
// Messages until `n` came or the deadline passed.
std::vector<QueueMessage> TakeMessages(size_t n, Millis deadline = Millis(3000));
// Fills the queue with 76-byte messages of type `mtype` until it takes no more;
// returns how many went in (errno is EAGAIN after a queue that filled up).
int FillQueue(long mtype);
// True when no message is there now (one that is there is taken).
bool QueueEmpty();
std::string Show(const std::vector<QueueMessage>& msgs);
// Puts one message of the main service's own kind into queue id: a write message
// whose code says which; false when the queue took none.
bool PutMessage(int id, int code);
// The code of the one message in the queue (it is taken), or -1 when there is none
// or more than one.
int OnlyMessage();

}  // namespace testsupport

#endif
