#pragma once
// A bound on stalled progress: breaks a connection once no byte has moved for a while, however long the whole
// transfer takes. A large message over a slow uplink is slow, not broken; a peer that takes nothing at all is
// noticed within the bound.

#include <memory>

#include "platform/net/stream.hpp"

namespace velmora::net {

class StallWatch {
 public:
  enum class Direction {
    write,   // only bytes written count (a reader may wait for ever on a quiet link meanwhile)
    either,  // bytes moved in either direction count
  };

  // Starts watching `stream` (which must outlive the watch) from now. Construct, use and destroy it on the
  // stream's executor. Once `bound` passes without progress the stream is closed, so that whatever waits on it
  // completes with an error.
  StallWatch(TcpStream& stream, Clock::duration bound, Direction direction);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Whether the bound ran out and the stream was closed for it.
  bool fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::net
