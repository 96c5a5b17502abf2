// What the run modes need of the operator's HTTP endpoint (--metrics): to begin serving once the
// process that will run the Core exists (after the daemon's fork), and to end before the Core is
// destroyed. The endpoint itself, and the HTTP library it uses, are built into the executable
// alone; the run modes see only this interface, and a null pointer when no endpoint was asked
// for.
//
// Main thread only.
#pragma once

class OperatorEndpoint {
 public:
  virtual ~OperatorEndpoint() = default;
  // Starts answering on the socket opened at start-up; false (logged) when it cannot.
  virtual bool Serve() = 0;
  // Stops answering and closes the socket; requests under way are ended. Harmless twice.
  virtual void Close() = 0;
  // The listening socket, open from start-up on: the daemon keeps it when it closes the
  // descriptors it inherited.
  virtual int Descriptor() const = 0;
};

// The exit status of a start that fails because the endpoint cannot listen or serve.
inline constexpr int kEndpointUnavailable = 3;
