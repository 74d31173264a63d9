/*
 * Moves an update's effects one by one into the runner's queues and tasks.
 */
#include "main/loop/effect_dispatch.hpp"

#include "platform/log/log.hpp"

namespace ovla::loop {

void effect_dispatch(EffectRunner& runner, app::Effects effects, const app::AppState& state) {
  for (auto& effect : effects) {
    // A failed hand-over doesn't end the loop; later effects still go out.
    if (!system_effect_run(runner, std::move(effect), state)) {
      OVLA_ERROR("ovla::app", "a worker task stopped; dropping an effect");
    }
  }
}

}  // namespace ovla::loop
