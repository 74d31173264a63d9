#pragma once
// The benchmarks' websocket peer on loopback, on its own thread: accepts one connection and
// answers each request frame with a response of the same id. Its Beast websocket is compiled in
// echo_peer.cpp alone.

#include <memory>
#include <string>

class EchoPeer {
 public:
  EchoPeer();
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  std::string port() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};
