# End-to-end: the real engine in a whole session against the agent simulator
# program on an X server (Xvfb); xdotool types into the session window and
# the test's input receiver opens what reaches the agent's input port.
find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_XDOTOOL xdotool)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_XDOTOOL AND TARGET tarnwhistle-stream)
  tw_e2e_x_test(tw_session_input_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_input_e2e_test.cpp
    DEFINES TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>" TW_XDOTOOL="${TW_XDOTOOL}"
    LIBS tw_sim_agent_input
    DEPENDS tw-sim-agent)
endif()
