tw_library(tw_nat SOURCES nat_profile.cpp)
tw_test(tw_nat_test SOURCES nat_profile_test.cpp LIBS tw_nat)
