# cmake -DREPOSITORY=... -DCOMMIT=<full hash> -DSOURCE_DIR=... -DWORK_DIR=... -P TwFetchWirehair.cmake
# Clones the Wirehair library at one commit (TwWirehair.cmake runs this in a
# process of its own, so that a failed clone does not end the configure).
cmake_minimum_required(VERSION 3.25)
include(FetchContent)
FetchContent_Populate(wirehair
  QUIET
  GIT_REPOSITORY ${REPOSITORY}
  GIT_TAG ${COMMIT}
  GIT_SHALLOW FALSE
  SOURCE_DIR ${SOURCE_DIR}
  SUBBUILD_DIR ${WORK_DIR}/subbuild
  BINARY_DIR ${WORK_DIR}/build)
