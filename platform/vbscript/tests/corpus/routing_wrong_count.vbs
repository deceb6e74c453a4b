' ScriptVersion: 1.0
Sub main
  PBXCall.ConnectTo
End Sub
