#pragma once
// An unbounded multi-producer, single-consumer channel with "disconnected" semantics.
// Sender: copyable, each copy counts; the channel disconnects when the last one is gone.
// Receiver: move-only, one consumer thread. Sending fails once the receiver is gone.

#include <chrono>
#include <memory>
#include <utility>

namespace qvdesk {

enum class RecvError { empty, timed_out, disconnected };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

}  // namespace qvdesk

#include "qvdesk/core/detail/channel_impl.hpp"
