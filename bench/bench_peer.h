/**
 * Our code beside its peer on the same work in the same run: each iteration
 * times one round of each, alternately, so load on the machine falls on both.
 * The iteration's manual time is ours; the counters carry both figures and
 * their ratio.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench {

struct PeerPair {
    double ours = 0; // seconds
    double peer = 0;

    // Times `ours_round`, then `peer_round`; answers our time for SetIterationTime.
    template <typename Ours, typename Peer>
    double round(Ours&& ours_round, Peer&& peer_round) {
        using Clock = std::chrono::steady_clock;
        auto start = Clock::now();
        ours_round();
        auto middle = Clock::now();
        peer_round();
        auto end = Clock::now();
        const double mine = std::chrono::duration<double>(middle - start).count();
        ours += mine;
        peer += std::chrono::duration<double>(end - middle).count();
        return mine;
    }

    // `units` per round (bytes, items); figures in millions a second, and
    // the ratio ours / peer (above 1: we are faster).
    void report(benchmark::State& state, const char* peer_name, double units_per_round) const {
        const double units = units_per_round * (double)state.iterations();
        state.counters["ours_M/s"] = ours > 0 ? units / ours / 1e6 : 0;
        state.counters[std::string(peer_name) + "_M/s"] = peer > 0 ? units / peer / 1e6 : 0;
        state.counters["ratio"] = ours > 0 ? peer / ours : 0;
    }
};

} // namespace bench
