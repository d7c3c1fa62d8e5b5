// What the transcription thread tells the session pump.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "matcher/matcher.h"

namespace vx::transcribe {

// One newly heard occurrence of a listed word. Reports go out one occurrence
// at a time, so count is 1 in every report the thread sends.
struct SlipReport {
  matcher::Hit hit;
  std::uint64_t count = 1;

  bool operator==(const SlipReport&) const = default;
};

// One message on the channel from the transcription thread to the pump. The
// slips of a decode always come before the line that holds them.
struct TranscriberMessage {
  // The line decoded from an utterance that is still open.
  struct Interim {
    std::string text;
    bool operator==(const Interim&) const = default;
  };
  // The line decoded from an utterance that has ended.
  struct Committed {
    std::string text;
    bool operator==(const Committed&) const = default;
  };
  struct Slip {
    SlipReport report;
    bool operator==(const Slip&) const = default;
  };
  // The thread has failed and ends after this message.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Interim, Committed, Slip, Error> value;

  bool operator==(const TranscriberMessage&) const = default;
};

}  // namespace vx::transcribe
