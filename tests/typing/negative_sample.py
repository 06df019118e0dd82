"""Wrong uses of tevrin_envs that a type checker must reject.

Each line that must be flagged names, after "expect:", the mypy error code and
the pyright rule that report it. check_samples.py runs both checkers and fails
unless exactly these lines are flagged, each with its expected code. This file
is only type-checked, never run.
"""

from __future__ import annotations

from tevrin_envs import FirstEnv, sum_as_string

env = FirstEnv()

sum_as_string("1", 2)  # expect: arg-type reportArgumentType
sum_as_string(1, 2.0)  # expect: arg-type reportArgumentType
sum_as_string(1)  # expect: call-arg reportCallIssue
sum_as_string(1, c=2)  # expect: call-arg reportCallIssue
FirstEnv(1)  # expect: call-arg reportCallIssue
env.step()  # expect: call-arg reportCallIssue
env.step(None)  # expect: arg-type reportArgumentType
env.reset(1)  # expect: call-arg reportCallIssue
text: int = sum_as_string(1, 2)  # expect: assignment reportAssignmentType
first: str = env.reset()[0]  # expect: assignment reportAssignmentType


class Sub(FirstEnv):  # expect: misc reportGeneralTypeIssues
    pass
