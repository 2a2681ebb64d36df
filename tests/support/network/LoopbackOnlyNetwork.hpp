#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A guard for programs that send arbitrary requests through the engine (the
// request-path fuzzer, the soak test): whatever address a request names, no
// connection leaves the machine and no name is looked up in the DNS.
//
// Linking LoopbackOnlyNetwork.cpp into a program replaces connect() and
// getaddrinfo() for the whole process: connect() to an IPv4 or IPv6 address
// other than a loopback one at an allowed port fails with ECONNREFUSED, and
// getaddrinfo() answers only for IP literals and "localhost" (as 127.0.0.1),
// never asking a name server. Other address families (local sockets) pass.
// Never part of a library: only the programs that list the source get it.
namespace orlinth::test::LoopbackOnlyNetwork {

// The loopback ports that connections may reach; before the first call,
// every loopback port. Thread-safe.
void allowPorts(std::initializer_list<std::uint16_t> ports);
void allowPort(std::uint16_t port);

// Connections and names refused so far.
std::size_t refusedConnections();
std::size_t refusedNames();

}  // namespace orlinth::test::LoopbackOnlyNetwork
