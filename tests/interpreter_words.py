"""The interpreter's own words for the failures the modules pass on (or word
as the interpreter would): asked of the running interpreter, since a newer
one may word them otherwise. Every other expected text in the tests is a
module's own, the same on every CPython version."""

import operator


def interpreters_words(call) -> str:
    """The text of the exception the running interpreter itself raises for
    `call`: where the module passes an interpreter's failure on (or words one
    as the interpreter would), the expected text is asked of the interpreter,
    since a newer one may word it otherwise. Every other text in these tables
    is the module's own, the same on every version."""
    try:
        call()
    except Exception as raised:  # noqa: BLE001 - any exception's text is what is asked for
        return str(raised)
    raise AssertionError("the call raised nothing")


# PyNumber_Index's TypeError for an object without __index__.
NOT_AN_INTEGER = {
    kind: interpreters_words(lambda v=value: operator.index(v))
    for kind, value in {"str": "x", "float": 1.5, "NoneType": None}.items()
}
