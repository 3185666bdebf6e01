# Where the agent can be reached during the session (the late candidates and the TURN worker's peer hint).
tw_library(tw_candidate_feed SOURCES candidate_feed.cpp PUBLIC_LIBS tw_nat)
