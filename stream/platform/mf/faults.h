#pragma once
// Faults a test injects through the decoder-transform layer (a refused
// activation, failing calls, a transform that hands pictures out late). Each
// counter is consumed one event at a time; reset() clears them all.
#include <atomic>
#include <cstdint>

namespace tw::mf {

struct Faults {
    std::atomic<int> fail_startup{0};            // the next N startup calls fail
    std::atomic<int> refuse_activations{0};      // the next N activations are refused
    std::atomic<int> fail_set_d3d_manager{0};    // the next N SET_D3D_MANAGER messages fail
    std::atomic<int> fail_process_input{0};      // the next N ProcessInput calls fail
    std::atomic<int> fail_process_output{0};     // the next N ProcessOutput calls fail
    std::atomic<int> output_delay{0};            // pictures a transform keeps back before handing out the oldest
    std::atomic<int> flag_corrupt{0};            // the next N pictures carry the corruption flag
    std::atomic<std::int32_t> async_error{0};    // non-zero: the next asynchronous input ends in MEError with this code
    // NeedInput events asynchronous transforms may still send: negative is no
    // limit; at 0 further requests are held back until the budget is raised.
    std::atomic<int> need_input_budget{-1};
    std::atomic<std::uint32_t> hidden_subtypes{0};  // bit (1 << Subtype): no decoder is enumerated for it

    void reset();
};

Faults& faults();

// Takes one unit of a counted fault; true when the fault fires.
bool take_fault(std::atomic<int>& counter);

}  // namespace tw::mf
