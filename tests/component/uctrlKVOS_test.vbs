' The control late-bound from a script host, with plain variables for its
' by-reference parameters. A script has no window of its own: init is given
' none, and sends go to a title that no window has. Prints one line per
' failed check and a closing count; exits with the number of failures.
Option Explicit

Dim passed, failed
passed = 0
failed = 0

Sub Check(what, actual, expected)
    If actual = expected Then
        passed = passed + 1
    Else
        failed = failed + 1
        WScript.Echo "FAILED " & what & ": got [" & actual & "], expected [" & expected & "]"
    End If
End Sub

Dim ctl
Set ctl = CreateObject("kvos.uctrlKVOS")

Dim name, hwnd
name = "Scripted"
hwnd = 0
On Error Resume Next
ctl.init name, hwnd
Check "Err.Number after init", Err.Number, 0
On Error GoTo 0
Check "init's Name after the call", name, "Scripted"
Check "TypeName of the Integer given for init's Long", TypeName(hwnd), "Long"

Dim title, text, answer
title = "No window has this title"
text = 42
answer = ctl.sendUnitData(title, text)
Check "sendUnitData to a title no window has", answer, 101
Check "TypeName of the number given for sendUnitData's text", TypeName(text), "String"
Check "sendUnitData's text given back", text, "42"

Dim connection, traceOn
connection = 5
text = "nothing is open"
Check "sendData on a connection that is not open", ctl.sendData(connection, text), 2
traceOn = False
ctl.Trace traceOn
Check "TypeName of Trace's Boolean", TypeName(traceOn), "Boolean"

On Error Resume Next
Dim list(1)
answer = ctl.sendData(list, text)
Check "Err.Number for an array given for sendData's Long", Err.Number, 13
Err.Clear
answer = ctl.sendUnitData(title, ctl)
Check "Err.Number for an object given for sendUnitData's text", Err.Number, 13
Err.Clear
ctl.init "Scripted"
Check "Err.Number for init without its window", Err.Number, 450
Err.Clear
ctl.closeConnection
Check "Err.Number for closeConnection without its id", Err.Number, 450
Err.Clear
On Error GoTo 0

ctl.quit

WScript.Echo passed & " passed, " & failed & " failed"
WScript.Quit failed
