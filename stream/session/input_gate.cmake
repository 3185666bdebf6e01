# The panel-open gate between local input and the input sender.
tw_library(tw_input_gate SOURCES input_gate.cpp PUBLIC_LIBS tw_input_event)
tw_test(tw_input_gate_test SOURCES input_gate_test.cpp
  LIBS tw_input_gate tw_input_sender tw_raw_input tw_platform_clock tw_sim_agent_input SDL2::SDL2 spdlog::spdlog
  LABELS tsan ENV "SDL_VIDEODRIVER=offscreen;SDL_AUDIODRIVER=dummy")
# The link statistics sent on the input path, from a statistics report.
tw_library(tw_input_link_stats SOURCES input_link_stats.cpp PUBLIC_LIBS tw_input_sender)
tw_test(tw_input_link_stats_test SOURCES input_link_stats_test.cpp LIBS tw_input_link_stats tw_sim_agent_input)
