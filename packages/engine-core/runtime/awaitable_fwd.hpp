// runtime/awaitable_fwd: Asio's coroutine and executor types declared
// without Asio, for the headers whose includers must not compile it: the
// hub's modules, which its window code includes. Code that awaits a Task
// includes <boost/asio/awaitable.hpp> itself.
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tessivar::runtime {

// The same type as boost::asio::awaitable<T>.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace tessivar::runtime
