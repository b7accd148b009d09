// Standard output for snaprun --status, in large pieces.
#include "status_output.h"

#include "messages.h"

StatusOutput statusOut;

void StatusOutput::Flush() {
  if (length_ != 0) WriteOut(buffer_, length_);
  length_ = 0;
}
