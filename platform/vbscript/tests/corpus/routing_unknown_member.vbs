' ScriptVersion: 1.0
Sub main
  PBXCall.Transfer "203"
End Sub
