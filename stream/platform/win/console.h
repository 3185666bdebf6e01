#pragma once
// Console attach. A Linux process already shares its parent's terminal through
// the inherited standard streams, so there is nothing to attach.
namespace tw::win {

// Always succeeds.
bool attach_parent_console();

}  // namespace tw::win
