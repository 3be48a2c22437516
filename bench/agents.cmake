# Agents: the session memory's recall and store with 100,000 live sessions
# against a bare hash map's find and assign of the same keys, and the purge
# of N expired sessions; the agents view rebuilt from 10,000 stored agents
# against the embedded store's own scan.
zelm_bench(zelm_agents_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agents_bench.cpp
  LINKS zelm::agents zelm::time zelm::store zelm::store_testing
)
