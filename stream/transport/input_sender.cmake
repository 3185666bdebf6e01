# Input records and the sender that seals them into input datagrams.
tw_library(tw_input_event SOURCES input_event.cpp)
tw_library(tw_input_sender SOURCES input_sender.cpp
  PUBLIC_LIBS tw_input_event tw_asio
  PRIVATE_LIBS tw_platform_clock PkgConfig::SODIUM spdlog::spdlog fmt::fmt)
tw_test(tw_input_sender_test SOURCES input_event_test.cpp input_sender_test.cpp
  LIBS tw_input_sender tw_platform_clock tw_sim_agent_input spdlog::spdlog LABELS tsan)
