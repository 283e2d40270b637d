"""The web view's tests: a mark for those that hold for Linux's program alone."""


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "linux_only: signals and the process's descriptors, as Linux has them"
    )
