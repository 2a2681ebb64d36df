#include "services/attribution/ConnectionOwnerLookup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using namespace orlinth;
using boost::asio::ip::tcp;

// A program that connects again usually gets a descriptor number back that
// held one of its earlier connections: its owner is found there without
// listing the program's descriptors, and a connection on another number is
// still found by the listing.
TEST(ConnectionOwnerLookup, ARecentOwnersReusedDescriptorIsReadFirst) {
    boost::asio::io_context context;
    tcp::acceptor listener(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    ConnectionOwnerLookup lookup;
    auto connectAndFind = [&](tcp::socket& client) {
        client.connect(listener.local_endpoint());
        tcp::socket accepted = listener.accept();
        auto answers = lookup.find({{client.local_endpoint(), listener.local_endpoint()}});
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? ConnectionOwnerLookup::Answer{} : answers[0];
    };

    tcp::socket first(context);
    auto found = connectAndFind(first);
    ASSERT_EQ(found.pid, ::getpid());
    EXPECT_GT(found.counters.pids, 0u) << "the first connection lists the descriptors";
    const int number = first.native_handle();
    first.close();

    tcp::socket again(context);
    found = connectAndFind(again);
    ASSERT_EQ(again.native_handle(), number) << "the lowest free number comes back";
    EXPECT_EQ(found.pid, ::getpid());
    EXPECT_EQ(found.counters.pids, 0u) << "found at the remembered number";

    // Another number (the earlier one still open): found by the listing.
    tcp::socket other(context);
    found = connectAndFind(other);
    EXPECT_NE(other.native_handle(), number);
    EXPECT_EQ(found.pid, ::getpid());
    EXPECT_GT(found.counters.pids, 0u);
}
