// Packet threads look clients up while the command thread loads databases
// and defines groups: every lookup sees one whole database, its location
// index, code and group membership from the same view, never a table
// being written or freed (run under the thread and address sanitizers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_state.h"
#include "ipdb/ipdb.h"
#include "ipdb/ipdb_fixture.h"
#include "ipdb/lgrp.h"
#include "support/support.h"

namespace {

constexpr int ROWS = 2000;

// Database X puts area i in test_countries[i % n], database Y in
// test_countries[(i + 1) % n]: the same areas, other countries.
std::string shifted_db4(int shift)
{
    std::string s;
    for (int i = 0; i < ROWS; i++) {
        uint32_t first = 0x01000000u + (uint32_t)i * 256;
        const COUNTRY &c = test_countries[(i + shift) % test_country_count];
        s += "\"" + std::to_string(first) + "\",\"" + std::to_string(first + 255) + "\",\"" + c.code + "\",\"" +
             c.cntry + "\",\"" + c.name + "\"\n";
    }
    return s;
}

struct READERSTATE {
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::atomic<int> wrong{0};
    std::atomic<int> seen_x{0}, seen_y{0}, seen_none{0};
};

// One packet thread: a lookup and a group test per section, as a target
// selection makes them; target 1 is in group A, which is "DE".
void reader(READERSTATE *st, int seed)
{
    uint32_t x = (uint32_t)seed * 2654435761u + 1;
    while (!st->stop.load(std::memory_order_relaxed)) {
        x = x * 1103515245u + 12345u;
        int i = (int)(x >> 8) % ROWS;
        uint32_t a = 0x01000000u + (uint32_t)i * 256 + (x & 255);
        uint8_t addr[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
        IPDBREAD section;
        int l = ipdb_locate4(addr);
        const char *code = ipdb_location_code(l);
        bool member = lgrp_member(l, 1);
        if (code == nullptr) {
            st->seen_none++;
            // No database, or a group not defined yet: never a member
            // unless the group takes the pseudo location (it does not).
            if (member && ipdb_current()->groups[0].text[0] != '\0')
                st->wrong++;
        } else {
            bool in_x = strcmp(code, test_countries[i % test_country_count].code) == 0;
            bool in_y = strcmp(code, test_countries[(i + 1) % test_country_count].code) == 0;
            if (in_x)
                st->seen_x++;
            else if (in_y)
                st->seen_y++;
            else
                st->wrong++;
            // The membership belongs to the same view as the index.
            if (ipdb_current()->groups[0].solved && member != (strcmp(code, "DE") == 0))
                st->wrong++;
        }
        st->lookups.fetch_add(1, std::memory_order_relaxed);
    }
}

TEST(IpdbThreads, LookupsDuringLoadsSeeWholeDatabases)
{
    TempRoot root;
    kvn_test_reset();
    std::string fx = root.file("/x.csv"), fy = root.file("/y.csv"), f6 = root.file("/db6.csv");
    write_file(fx, shifted_db4(0));
    write_file(fy, shifted_db4(1));
    write_file(f6, generated_db6(500));
    cfg.targets[1].lgrp = 'A';

    READERSTATE st;
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; k++)
        threads.emplace_back(reader, &st, k + 1);

    // Waits until the readers made a few lookups since the last change, so
    // that every view is read while the next one is being built.
    auto readers_ran = [&st]() {
        long start = st.lookups.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (st.lookups.load() < start + 30 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return st.lookups.load() >= start + 30;
    };
    bool ran = readers_ran();
    for (int round = 0; round < 12 && ran; round++) {
        int r = 0;
        run_output("ipdb \"" + fx + "\"", &r);
        EXPECT_EQ(r, 1);
        run_output("lgrp A DE");
        ran = readers_ran();
        run_output("ipdb \"" + fy + "\"", &r);
        EXPECT_EQ(r, 1);
        ran = ran && readers_ran();
        // IPv6 codes sort in and move the IPv4 locations' indexes.
        run_output(round % 2 ? "ipdb6 \"" + f6 + "\"" : "no ipdb6");
        ran = ran && readers_ran();
        run_output("no lgrp A");
        ran = ran && readers_ran();
    }
    st.stop = true;
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(ran) << "the reader threads did not run";
    EXPECT_EQ(st.wrong.load(), 0);
    EXPECT_GT(st.seen_x.load(), 0);
    EXPECT_GT(st.seen_y.load(), 0);
    EXPECT_GT(st.seen_none.load(), 0);
    cfg.targets[1].lgrp = 0;
}

}  // namespace
