#pragma once
// What the channel manager may do to the rest of the agent, and no more: freeze or release a program's log
// position, move it to an undelivered line, and turn a log line into the frame that goes on the wire. The agent
// implements it where it builds the manager; the manager holds no other part's state.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "platform/async/mutex.hpp"
#include "platform/result.hpp"

namespace velmora::channel_manager {

// Whether log streaming follows the current channels; the manager clears it each time it opens a channel.
using SharedProgramLogsCurrent = async::Shared<bool>;

// A frame ready for the wire with the time of its line beside it, so that a sender that cannot deliver it knows
// where the program's log has to be taken up again. The timestamp is not part of the frame.
struct ProgramLogMessage {
  std::string text;
  std::string timestamp;  // RFC 3339, as the line carried it
};

// Safe to call from several tasks at once. None of the operations waits on the network. A position that cannot
// be moved is logged by the implementation, a flag that cannot be stored is reported.
class ProgramLogHooks {
 public:
  virtual ~ProgramLogHooks() = default;
  // Freezes (true) or releases (false) the program's stored log position; the text says why it was not stored.
  virtual boost::asio::awaitable<Result<void, std::string>> set_refresh_tailing(std::string program_id, bool value) = 0;
  // Records a line that was not delivered as the program's position.
  virtual boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) = 0;
  // As update_log_position, but never moves the stored position forwards.
  virtual boost::asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp) = 0;
  // The wire text of one log line's frame, or why the line cannot be framed.
  virtual Result<std::string, std::string> program_log_frame(std::string_view message,
                                                             std::string_view timestamp) const = 0;
};

}  // namespace velmora::channel_manager
