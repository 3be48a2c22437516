# Agents: the session memory's recall and store with 100,000 live sessions
# against a bare hash map's find and assign of the same keys, and the purge
# of N expired sessions.
zelm_bench(zelm_agents_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agents_bench.cpp
  LINKS zelm::agents zelm::time
)
