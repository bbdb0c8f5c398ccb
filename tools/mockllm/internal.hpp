// mockllm: what its sources share beyond mockllm.hpp. Not for tests or tools.
#pragma once

#include "mockllm.hpp"

namespace mockllm::detail {

// True when the request asks for its connection to close after the answer ("Connection: close",
// the token in any position and spelling).
bool wantsClose(const request& rq);

}  // namespace mockllm::detail
