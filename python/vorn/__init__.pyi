"""The Vorn effects on numpy arrays."""
import os
from typing import Any, Iterable, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, os.PathLike[str]]
_Picture = npt.NDArray[np.uint8]
# A control value in host units: a number, (x, y), (r, g, b), a combo item's text or index, a bool.
_Value = Union[float, int, bool, str, Sequence[float]]
_Keys = Mapping[str, Iterable[tuple[float, _Value]]]
_Range = Union[tuple[float, float], tuple[float, float, float]]
# One picture for every frame, or one per time.
_Pictures = Union[npt.ArrayLike, Sequence[npt.ArrayLike]]

class Error(Exception):
    """A plug-in, flow, file or render that failed, with vorn's message."""

class Effect:
    """A plug-in, ready to render. Made by vorn.load."""

    @property
    def deliverable(self) -> str:
        """The plug-in's deliverable name, such as "sphere"."""
    @property
    def info(self) -> dict[str, Any]:
        """What `vorn info --json` shows."""
    def render(
        self,
        picture: npt.ArrayLike,
        time: float = 0.0,
        fast: bool = False,
        *,
        input2: npt.ArrayLike | None = None,
        input3: npt.ArrayLike | None = None,
        keys: _Keys | None = None,
        range: _Range | None = None,
        fps: float = 30.0,
        **controls: _Value,
    ) -> _Picture:
        """Renders one frame and returns a new H x W x 4 uint8 RGBA array."""
    def render_sequence(
        self,
        pictures: _Pictures,
        times: Iterable[float],
        *,
        fast: bool = False,
        input2: _Pictures | None = None,
        input3: _Pictures | None = None,
        keys: _Keys | None = None,
        range: _Range | None = None,
        fps: float = 30.0,
        jobs: int = 1,
        **controls: _Value,
    ) -> list[_Picture]:
        """Renders every time on `jobs` workers and returns the pictures in the order of times."""

class Flow:
    """A saved flow (vorn render --save-flow). Made by vorn.read_flow."""

    @property
    def effect(self) -> Effect:
        """The flow's plug-in with the flow's control values and keys."""
    @property
    def input(self) -> str: ...
    @property
    def input2(self) -> str: ...
    @property
    def input3(self) -> str: ...
    @property
    def output(self) -> str: ...
    @property
    def times(self) -> list[float]: ...
    @property
    def fps(self) -> float: ...
    @property
    def fast(self) -> bool: ...
    @property
    def range(self) -> tuple[float, float, float]: ...
    def render(
        self,
        time: float | None = None,
        picture: npt.ArrayLike | None = None,
        *,
        input2: npt.ArrayLike | None = None,
        input3: npt.ArrayLike | None = None,
        fast: bool | None = None,
        keys: _Keys | None = None,
        range: _Range | None = None,
        fps: float | None = None,
        **controls: _Value,
    ) -> _Picture:
        """Renders one frame of the flow, as `vorn render --flow FILE --time T` does."""
    def render_sequence(
        self,
        times: Iterable[float] | None = None,
        pictures: _Pictures | None = None,
        *,
        input2: _Pictures | None = None,
        input3: _Pictures | None = None,
        fast: bool | None = None,
        keys: _Keys | None = None,
        range: _Range | None = None,
        fps: float | None = None,
        jobs: int = 1,
        **controls: _Value,
    ) -> list[_Picture]:
        """Renders the flow's times (or times), as `vorn render --flow FILE` does."""

# A node input: "@NODE", an image file or pattern, or a picture.
_NodeInput = Union[str, os.PathLike[str], npt.ArrayLike]
# What a composition's render gives: the output node's picture, or pictures by node name.
_CompPictures = Union[_Picture, dict[str, _Picture]]

class Comp:
    """A composition: a graph of plug-in nodes, rendered as `vorn render --comp` renders it."""

    def __init__(
        self,
        *,
        times: Iterable[float] | None = None,
        range: _Range | None = None,
        fps: float = 30.0,
        fast: bool = False,
        plugins: Sequence[_Path] | None = None,
    ) -> None: ...
    def add(
        self,
        name: str,
        plugin: _Path,
        *,
        inputs: Mapping[str, _NodeInput | None] | None = None,
        output: _Path | None = None,
        keys: _Keys | None = None,
        **controls: _Value,
    ) -> str:
        """Adds a node (inputs by "main", "input2", "input3") and returns its name."""
    def render(
        self,
        time: float | None = None,
        *,
        inputs: Mapping[str, npt.ArrayLike] | None = None,
        outputs: Sequence[str] | None = None,
        fast: bool | None = None,
    ) -> _CompPictures:
        """Renders one frame: the output node's picture, or a dict by node name for several."""
    def render_sequence(
        self,
        times: Iterable[float] | None = None,
        *,
        inputs: Mapping[str, npt.ArrayLike] | None = None,
        outputs: Sequence[str] | None = None,
        fast: bool | None = None,
        jobs: int = 1,
    ) -> list[_CompPictures]:
        """Renders every time (by default the composition's), in the order of times."""
    def save(self, path: _Path) -> None:
        """Writes the composition file `vorn render --comp` reads."""
    @property
    def nodes(self) -> dict[str, dict[str, Any]]:
        """The nodes by name: plugin, inputs, output and controls."""
    @property
    def times(self) -> list[float]: ...
    @property
    def fps(self) -> float: ...
    @property
    def fast(self) -> bool: ...

def read_comp(path: _Path, plugins: Sequence[_Path] | None = None) -> Comp:
    """Reads a composition file, or a flow as a composition of one node."""

def load(plugin: _Path, plugins: Sequence[_Path] | None = None) -> Effect:
    """Loads a plug-in: a deliverable, an ID, a name, or a path to a .vornp."""

def read_flow(path: _Path, plugins: Sequence[_Path] | None = None) -> Flow:
    """Reads a flow file; its plug-in is found by name on the plug-in path."""

def read_image(path: _Path) -> _Picture:
    """Reads an image file as vorn does: H x W x 4 uint8 RGBA, straight alpha."""

def write_image(path: _Path, picture: npt.ArrayLike) -> None:
    """Writes a uint8 picture as vorn writes its outputs."""

def to_uint8(
    picture: npt.ArrayLike,
    *,
    colorspace: str = "",
    working_space: str = "sRGB",
    colorconfig: str = "",
    associated: bool = False,
    dither: bool = False,
    frame: int = 0,
) -> _Picture:
    """Any picture as H x W x 4 uint8 RGBA with straight alpha in the working space, as vorn
    reads image files.

    colorspace: the array's colour space (--colorspace-in); "" for linear (float arrays) or the
    working space (integer arrays). working_space, colorconfig: as --working-space and
    --colorconfig. associated: colour premultiplied by alpha, divided out first. dither: a
    dither pattern following frame in place of rounding.
    """

def list_plugins(plugins: Sequence[_Path] | None = None) -> list[str]:
    """The deliverable names of the plug-ins on the plug-in path, sorted."""

def plugin_path(plugins: Sequence[_Path] | None = None) -> list[str]:
    """The folders searched for plug-ins, in order."""
